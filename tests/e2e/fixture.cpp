/*
 * Shared helpers for end-to-end sync tests: an environment guard, a device wrapper that runs
 * `murkle-syncd sync` in its own home and reads or writes files under ~/Murkle and its JSON files,
 * two-device enrolment on one fresh account, and one server kept for a whole suite. Each sync call
 * is a separate process, so file changes made between calls are what the next pass sees.
 */
#include "e2e/fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murkle::e2e {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPassword = "correct horse battery staple";

// Reads the whole file as raw bytes; a missing or unreadable file throws instead of giving empty
// text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // The prior value is saved before the change, with nullopt standing for unset, so the
    // destructor knows whether to restore or unset.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse means a name listed twice ends with its original value: the second entry
  // saved the first entry's new value, so it is undone first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

RunResult SyncDevice::sync(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"sync"};
  args.insert(args.end(), extra.begin(), extra.end());
  return dev.run(args);
}

RunResult SyncDevice::syncOk() const {
  RunResult r = sync();
  // A non-fatal check: the test keeps going and still gets the result after a failed sync.
  EXPECT_EQ(r.status, 0) << name << " sync failed\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  return r;
}

void SyncDevice::write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(root()) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string SyncDevice::read(const std::string& rel) const { return slurp(root() + "/" + rel); }

bool SyncDevice::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present; the
  // error_code overload keeps a failed lookup from throwing.
  return fs::exists(fs::symlink_status(fs::path(root()) / rel, ec));
}

std::vector<std::string> SyncDevice::files() const {
  std::vector<std::string> out;
  if (!fs::exists(root())) return out;
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = fs::relative(it->path(), root()).string();
    // The folder's mount marker belongs to the engine, not to the user's files.
    if (it->is_regular_file() && rel != ".murkle-folder") out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Json SyncDevice::state() const { return parseJsonObject(slurp(dev.configDir() + "/state.json")); }

void SyncDevice::editConfig(const std::function<void(Json&)>& change) const {
  std::string path = dev.configDir() + "/config.json";
  Json j = parseJsonObject(slurp(path));
  change(j);
  std::ofstream(path, std::ios::trunc) << dumpIndented(j);
}

DevicePair::DevicePair(const ServerProcess& server) : email(uniqueEmail("sync")) {
  a.name = "Laptop";
  b.name = "Desktop";
  for (SyncDevice* d : {&a, &b}) {
    RunResult r = d->dev.init(server, email, kPassword, d->name);
    // A failed enrolment throws with both output streams, so no test runs on a half-enrolled pair.
    if (r.status != 0) throw std::runtime_error("init " + d->name + " failed: " + r.err + r.out);
  }
}

std::unique_ptr<ServerProcess> ServerSuite::server_;

// Started once before the suite's first test and reset after its last; tests stay apart only
// through their fresh accounts.
void ServerSuite::SetUpTestSuite() { server_ = std::make_unique<ServerProcess>(); }
void ServerSuite::TearDownTestSuite() { server_.reset(); }

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Each search resumes after the whole previous match, so "aaaa" holds "aa" 2 times, not 3.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace murkle::e2e
