// A time zone the test controls: a zone file of one fixed offset that a
// process reads when its TZ names it (TZ=":<file>"). Every `ps` the daemon
// or an Agent runs reads it afresh, so replacing the file changes the zone
// under running programs, as a laptop that travels sees it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The TZ value that makes a program read its zone from `file`.
inline std::string time_zone_env(const std::filesystem::path& file) { return "TZ=:" + file.string(); }

// Writes a zone file (the compiled zone format, version 1: no transitions,
// one local time type) of `offset` east of universal time, whole, through
// a rename: a reader sees the old zone or the new one.
inline void write_time_zone(const std::filesystem::path& file, std::chrono::seconds offset) {
  auto be32 = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFFu));
  };
  std::string bytes = "TZif";
  bytes.append(16, '\0');  // version 1 and the reserved bytes
  // Counts: UT/local indicators, standard/wall indicators, leap seconds,
  // transitions, local time types, abbreviation characters.
  for (const std::uint32_t count : std::array<std::uint32_t, 6>{0, 0, 0, 0, 1, 4}) be32(bytes, count);
  be32(bytes, static_cast<std::uint32_t>(static_cast<std::int32_t>(offset.count())));
  bytes.push_back('\0');  // not daylight-saving time
  bytes.push_back('\0');  // abbreviation index
  bytes.append("TST", 4);  // the abbreviation and its terminating zero
  const std::filesystem::path temp = file.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(temp, file);
}

}  // namespace testsupport
