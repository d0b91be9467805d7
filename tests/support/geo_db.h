// Small MaxMind DB files for tests, written by tests/support/mmdb_writer.py from a JSON description
// ({"database_type", "ip_version", "networks": {cidr: record, ...}}).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace talvick::test {

inline void write_geo_db(const std::filesystem::path& out, const core::Json& contents) {
  const std::filesystem::path contents_file = out.string() + ".json";
  std::ofstream(contents_file) << contents.dump();
  const std::string command = "python3 '" TALVICK_SOURCE_DIR "/tests/support/mmdb_writer.py' '" +
                              contents_file.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove(contents_file);
}

}  // namespace talvick::test
