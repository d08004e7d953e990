// A small real program for process tests. Its arguments are steps run in
// order:
//   --ignore-term        ignore SIGTERM from now on
//   --ready FILE         create FILE (the steps before it are in effect)
//   --out N / --err N    write N bytes of 'x' to standard output / error
//   --env-to FILE        write the environment, one entry per line, to FILE
//   --sid-to FILE        write "<pid> <session id>" to FILE
//   --grandchild         leave a child that keeps standard output open for 20 s
//   --sleep SECONDS      sleep (fractions allowed)
//   --stay               sleep until a signal ends the program
//   --exit N             exit with code N at once
// Without --exit it exits 0 after the last step.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

void write_bytes(int fd, long count) {
  std::string chunk(4096, 'x');
  while (count > 0) {
    const auto n = static_cast<std::size_t>(count < 4096 ? count : 4096);
    const ssize_t written = ::write(fd, chunk.data(), n);
    if (written <= 0) std::exit(9);
    count -= written;
  }
}

void sleep_seconds(double seconds) {
  const auto micros = static_cast<useconds_t>(seconds * 1e6);
  for (useconds_t left = micros; left > 0;) {
    const useconds_t step = left > 100000 ? 100000 : left;
    ::usleep(step);
    left -= step;
  }
}

// Tests wait for these files to appear and then read them, so each appears
// whole: written under a temporary name and renamed into place.
void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".partial";
  std::ofstream(temporary) << text;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) std::exit(9);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "--ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (step == "--ready") {
      write_whole(value, "ready\n");
      ++i;
    } else if (step == "--out" || step == "--err") {
      write_bytes(step == "--out" ? 1 : 2, std::atol(value));
      ++i;
    } else if (step == "--env-to") {
      std::string entries;
      for (char** e = environ; *e != nullptr; ++e) entries += std::string(*e) + "\n";
      write_whole(value, entries);
      ++i;
    } else if (step == "--sid-to") {
      write_whole(value, std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + "\n");
      ++i;
    } else if (step == "--grandchild") {
      if (::fork() == 0) {
        sleep_seconds(20);
        std::_Exit(0);
      }
    } else if (step == "--sleep") {
      sleep_seconds(std::atof(value));
      ++i;
    } else if (step == "--stay") {
      for (;;) ::pause();
    } else if (step == "--exit") {
      return std::atoi(value);
    } else {
      std::fprintf(stderr, "proc_child: unknown step %s\n", step.c_str());
      return 64;
    }
  }
  return 0;
}
