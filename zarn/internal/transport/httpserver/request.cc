// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/httpserver/request.h"

#include <cctype>

namespace zarn::internal::transport::httpserver {

// Names are folded through Lower before they reach the map, so "Date" and "date" share one entry.
std::string Header::Lower(const std::string& s) {
  std::string out = s;
  // tolower is undefined for negative values other than EOF, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Header::Get(const std::string& name) const {
  auto it = fields_.find(Lower(name));
  // A suppressed name has an empty list, on which front() would be undefined.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

// Null means absent; a suppressed name gives an empty vector. Del of the name leaves the pointer
// dangling.
const std::vector<std::string>* Header::Values(const std::string& name) const {
  auto it = fields_.find(Lower(name));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Add(const std::string& name, std::string value) {
  fields_[Lower(name)].push_back(std::move(value));
}

void Header::Set(const std::string& name, std::string value) {
  auto& v = fields_[Lower(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Del(const std::string& name) { fields_.erase(Lower(name)); }

// Creates the entry if absent, so Has() is true afterwards, unlike after Del.
void Header::Suppress(const std::string& name) { fields_[Lower(name)].clear(); }

}  // namespace zarn::internal::transport::httpserver
