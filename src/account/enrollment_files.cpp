#include "account/enrollment_files.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "config/paths.h"
#include "config/state.h"
#include "crypto/keystore.h"
#include "crypto/wrap_key.h"

namespace murkle::account {

namespace {

// What one file of the set held before we started.
struct Previous {
  std::string path;
  std::optional<std::string> content;  // nullopt: the file did not exist
};

std::vector<Previous> rememberFiles(const std::vector<std::string>& names) {
  std::vector<Previous> out;
  for (const std::string& name : names) {
    Previous p{config::configFile(name), std::nullopt};
    try {
      p.content = readFile(p.path);
    } catch (const Error& e) {
      // An unreadable old file cannot be restored; leave it alone unless we replace it.
      if (!e.is(Sentinel::NotExist)) throw;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Best effort: the write error that brought us here is what the user must see.
void restoreFiles(std::vector<Previous>& files) {
  for (Previous& p : files) {
    try {
      if (p.content)
        writeFileAtomic(p.path, *p.content, 0600);
      else
        ::unlink(p.path.c_str());
    } catch (const std::exception&) {
    }
    if (p.content) secureZero(p.content->data(), p.content->size());
  }
}

}  // namespace

void saveEnrollment(const NewEnrollment& e) {
  std::vector<std::string> names = {"device.key", "master.key", "config.json", "state.json"};
  if (e.wrapKey) names.push_back("wrap.key");
  std::vector<Previous> previous = rememberFiles(names);
  try {
    crypto::saveDeviceKey(e.deviceKey);
    if (e.wrapKey) crypto::saveWrapKey(*e.wrapKey);
    crypto::saveMasterKey(e.masterKey);
    config::saveConfig(e.config);
    config::State fresh;
    fresh.save();
  } catch (...) {
    restoreFiles(previous);
    throw;
  }
  for (Previous& p : previous)
    if (p.content) secureZero(p.content->data(), p.content->size());
}

}  // namespace murkle::account
