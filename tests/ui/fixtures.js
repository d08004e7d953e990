// DesktopStatus documents and Agent replies the fake shell answers with.
'use strict';

function status(overrides = {}) {
  return Object.assign({
    version: '2.3.4',
    build_metadata: 'a1b2c3d4e 2026-12-16 12:00:00',
    service: 'running',
    binding: 'logged_in',
    account_scope: 'ada@example.com',
    cloud: 'connected',
    generations: [
      { slot: 'a', tag: '1.3.9', version: '1.3.9', state: 'current', own_sessions: 2, external_sessions: 1,
        providers: [{ name: 'opencode', label: 'OpenCode', available: true }, { name: 'pi', label: 'Pi', available: false }] },
    ],
    launch_at_login: true,
    early_access: false,
    auto_update_service: true,
    theme: 'system',
    locale: 'en',
    update_base: '',
    cloud_base_url: 'https://api.kestrune.example',
    data_root: '/Users/ada/Library/Application Support/Kestrune',
    logs_dir: '/Users/ada/Library/Application Support/Kestrune/logs',
    login_item_state: 'enabled',
    service_update: { phase: 'current', available: false, version: '', commit: '', current_version: '2.3.4', error: '' },
    agent_upgrade: { manual_force_required: false, affected_sessions: 0 },
  }, overrides);
}

const device = {
  device_name: 'Ada’s MacBook Pro',
  hostname: 'adas-mbp.local',
  reauthorization_required: false,
  bound_cloud_origin: 'https://app.kestrune.example',
};

const overview = {
  coexisting: false,
  capabilities: [
    { capability: 'opencode', service_key: 'opencode', label: 'OpenCode', installed: true, current_version: '0.9.2',
      runtime_update: { can_upgrade: true, approved_version: '0.9.3', state: 'idle' } },
    { capability: 'pi', service_key: 'pi', label: 'Pi', installed: false, can_install: true },
  ],
};

// Every command the page may call, answered successfully.
function standard(overrides = {}) {
  return Object.assign({
    host_status: { reply: status() },
    host_device_auth_status: { reply: device },
    host_capabilities_overview: { reply: overview },
    host_capabilities_refresh: { reply: {} },
    host_running_sessions: { reply: { sessions: [] } },
    host_background_tasks: { reply: { tasks: [] } },
    host_background_task_stop: { reply: {} },
    host_device_rename: { reply: {} },
    host_device_logout: { reply: {} },
    host_bind: { reply: status() },
    update_settings: { reply: status() },
    update_check: { reply: status().service_update },
    update_apply: { reply: '' },
    agent_update_force_apply: { reply: status() },
    host_diagnostics_self_check: { reply: { checks: [{ name: 'agent.socket', passed: true }, { name: 'cloud.reachable', passed: false }] } },
    diagnostics_preview: { reply: { body: 'Kestrune Service diagnostic report\nversion: 2.3.4\n', bound: true } },
    diagnostics_submit: { reply: { status: 'accepted' } },
    open_permission_pane: { reply: null },
    open_cloud_web: { reply: 'https://app.kestrune.example' },
    app_quit: { reply: null },
  }, overrides);
}

module.exports = { status, device, overview, standard };
