#pragma once

// The statements of the deployment's schema file (deploy/schema.sql under
// the source tree the test was built from, PC_SOURCE_DIR), without comments,
// one per element. A missing file gives one statement that fails, so the
// set-up that runs them says so.

#include <fstream>
#include <string>
#include <vector>

namespace testschema {

inline std::vector<std::string> SchemaStatements() {
  std::ifstream in(std::string(PC_SOURCE_DIR) + "/deploy/schema.sql");
  std::vector<std::string> out;
  if (!in) return {"SELECT no_schema_file"};
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.starts_with("--")) continue;
    current += line + "\n";
    if (!line.empty() && line.back() == ';') {
      current.erase(current.find_last_of(';'));
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

}  // namespace testschema
