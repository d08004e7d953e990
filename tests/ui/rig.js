// The browser rig of the page's tests: a static server for the page laid out
// in the build tree, answering with the production policy as a header; Debian's
// Chromium through playwright-core; and a fake KestruneShell injected before the
// page loads that records every command and answers from fixtures.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const UI_DIR = process.env.KESTRUNE_UI_DIR || path.resolve(__dirname, '../../build/dev/ui');
const POLICY_PROGRAM = process.env.KESTRUNE_UI_POLICY_PROGRAM || path.resolve(__dirname, '../../build/dev/testprogs/ui_policy');
const SHOTS_DIR = process.env.KESTRUNE_UI_SHOTS || path.resolve(__dirname, '../../build/dev/ui-screenshots');
const CHROMIUM = '/usr/bin/chromium';
const CLOCK_START = Date.UTC(2026, 11, 16, 9, 0, 0);
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run'];
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.svg': 'image/svg+xml' };

function policy() {
  return execFileSync(POLICY_PROGRAM, { encoding: 'utf8' }).trim();
}

// Serves UI_DIR on 127.0.0.1 at port 0; every request is recorded.
function startServer() {
  const csp = policy();
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(UI_DIR, name);
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': csp, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    resolve({ origin: `http://127.0.0.1:${port}`, requests, csp, close: () => new Promise((r) => server.close(r)) });
  }));
}

function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// Runs in the page before any of its scripts. `fixtures` maps a command to
// its answer: {reply}, {fail}, {hang: true}, or a list of such answers used in
// turn (the last one repeats). Every call is recorded with its arguments, and
// every policy violation is recorded too.
function fakeShellScript(fixtures) {
  window.__calls = [];
  window.__violations = [];
  window.__pending = {};
  window.__listeners = {};
  window.__fixtures = fixtures;
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.KestruneShell = {
    invoke(command, args) {
      window.__calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: Date.now() });
      let answer = window.__fixtures[command];
      if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
      if (answer === undefined) return Promise.reject('unknown command: ' + command);
      if (answer.hang) {
        return new Promise((resolve, reject) => {
          (window.__pending[command] = window.__pending[command] || []).push({ resolve, reject });
        });
      }
      const value = JSON.parse(JSON.stringify('fail' in answer ? answer.fail : answer.reply));
      return 'fail' in answer ? Promise.reject(value) : Promise.resolve(value);
    },
    listen(event, handler) {
      (window.__listeners[event] = window.__listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// A fresh page with the fake shell and a fake clock; `fixtures` as above.
async function openPage(browser, server, fixtures, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 720, height: 520 },
    colorScheme: options.colorScheme || 'light',
    reducedMotion: options.reducedMotion || 'no-preference',
    locale: options.locale || 'en-US',
  });
  const page = await context.newPage();
  const outside = [];
  page.on('request', (req) => {
    if (!req.url().startsWith(server.origin + '/')) outside.push(req.url());
  });
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  // Time moves only when a test says so: polls, toasts and the guide's
  // timelines then run at exact points and the suite never waits for them.
  // The installed clock runs in real time until paused, and pausing cannot
  // go back: it starts a minute early so a loaded machine still reaches the
  // pause point ahead of it (nothing runs on the blank page meanwhile).
  await page.clock.install({ time: CLOCK_START - 60000 });
  await page.clock.pauseAt(CLOCK_START + 1000);
  if (fixtures !== null) await page.addInitScript(fakeShellScript, fixtures);
  else {
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    });
  }
  await page.goto(server.origin + '/index.html');
  await settle(page);
  return { page, context, outside, errors };
}

// Lets pending promise callbacks and renders run.
async function settle(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.evaluate(() => Promise.resolve());
    await page.clock.runFor(1);
  }
}

async function calls(page, command) {
  const all = await page.evaluate(() => window.__calls);
  return command ? all.filter((c) => c.command === command) : all;
}

async function setFixture(page, command, answer) {
  await page.evaluate(([c, a]) => { window.__fixtures[c] = a; }, [command, answer]);
}

// Settles the oldest hanging call of a command with {reply} or {fail}.
async function release(page, command, answer) {
  await page.evaluate(([c, a]) => {
    const p = window.__pending[c].shift();
    if ('fail' in a) p.reject(a.fail); else p.resolve(a.reply);
  }, [command, answer]);
  await settle(page);
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS_DIR, name + '.png') });
}

// One server and one browser for a whole test file: started before its
// first test, closed after its last. `open` opens a page on them.
function session(test) {
  const held = { server: null, browser: null };
  test.before(async () => {
    held.server = await startServer();
    held.browser = await launch();
  });
  test.after(async () => {
    if (held.browser) await held.browser.close();
    if (held.server) await held.server.close();
  });
  held.open = (fixtures, options) => openPage(held.browser, held.server, fixtures, options);
  return held;
}

module.exports = { UI_DIR, session, startServer, launch, openPage, settle, calls, setFixture, release, screenshot };
