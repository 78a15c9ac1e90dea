// The local state is the sync engine's index: every walked or pulled file costs a
// lookup, and every pass ends with a save. Figures for a 100,000-file state.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.h"
#include "config/state.h"

namespace {

using murkle::config::FileRecord;
using murkle::config::State;

constexpr int kFiles = 100'000;

// Mostly ASCII paths in a few dozen directories, one in ten with an accented name.
const std::vector<std::string>& paths() {
  // A function-local static is built once, on first use, and shared by every benchmark, so
  // building paths is never timed. i = 65 gives "Projects/Folder01/Report 000065.txt". i % 64
  // spreads paths over 64 folders, and i % 10 == 0 adds the accented prefix.
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const char* accented = i % 10 == 0 ? "R\xC3\xA9sum\xC3\xA9 " : "";
      v.push_back(fmt::format("Projects/Folder{:02}/{}Report {:06}.txt", i % 64, accented, i));
    }
    return v;
  }();
  return all;
}

// The same files as another device may spell them: other case, backslashes.
const std::vector<std::string>& aliases() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(kFiles);
    for (const std::string& p : paths()) {
      std::string a = p;
      // Only ASCII a–z are uppercased and each '/' becomes '\\', so "Projects/Folder01/Report
      // 000065.txt" becomes "PROJECTS\\FOLDER01\\REPORT 000065.TXT". Non-ASCII bytes are left as
      // they are.
      for (char& c : a) {
        if (c == '/') c = '\\';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      v.push_back(a);
    }
    return v;
  }();
  return all;
}

FileRecord sampleRecord(int i) {
  FileRecord r;
  // Each record gets a fresh v4 id, and its StorageKey is built from that id. Only the size, 1000
  // + i, also varies.
  r.FileID = murkle::Uuid::newV4();
  r.PathHashB64 = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
  r.PlaintextChecksum = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.SizeBytes = 1000 + i;
  r.StorageKey = "objects/" + r.FileID.str();
  r.UpdatedAt = murkle::Time::parse("2024-05-01T12:00:00.123456Z");
  r.MtimeUnix = 1714564800;
  return r;
}

State& filledState() {
  // Filled once and shared by the get, fileByID, save and load benchmarks, so none of them pays
  // for setup.
  static State st = [] {
    State s;
    for (int i = 0; i < kFiles; ++i) s.set(paths()[i], sampleRecord(i));
    return s;
  }();
  return st;
}

void BM_Set100kNewPaths(benchmark::State& bs) {
  std::vector<std::shared_ptr<FileRecord>> recs;
  // The records are made before the timed loop, and every iteration sets the same shared pointers.
  for (int i = 0; i < kFiles; ++i) recs.push_back(std::make_shared<FileRecord>(sampleRecord(i)));
  for (auto _ : bs) {
    State st;
    for (int i = 0; i < kFiles; ++i) st.set(paths()[i], recs[i]);
    benchmark::DoNotOptimize(st.fileCount());
    // Freeing the 100,000-entry state is excluded from the timing.
    bs.PauseTiming();
    { State drop = std::move(st); }
    bs.ResumeTiming();
  }
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

void BM_Get100kExact(benchmark::State& bs) {
  State& st = filledState();
  for (auto _ : bs) {
    for (const std::string& p : paths()) benchmark::DoNotOptimize(st.get(p));
  }
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

void BM_Get100kAlias(benchmark::State& bs) {
  State& st = filledState();
  for (auto _ : bs) {
    for (const std::string& p : aliases()) benchmark::DoNotOptimize(st.get(p));
  }
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

void BM_FileByID100k(benchmark::State& bs) {
  State& st = filledState();
  std::vector<murkle::Uuid> ids;
  // The ids are gathered from a snapshot outside the loop, so only fileByID is timed.
  for (const auto& [path, rec] : st.snapshot()) ids.push_back(rec->FileID);
  for (auto _ : bs) {
    for (const murkle::Uuid& id : ids) benchmark::DoNotOptimize(st.fileByID(id));
  }
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

void BM_Save100k(benchmark::State& bs) {
  State& st = filledState();
  for (auto _ : bs) st.save();
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

void BM_Load100k(benchmark::State& bs) {
  // One save before the loop gives loadState a file to read.
  filledState().save();
  for (auto _ : bs) {
    State st = murkle::config::loadState();
    benchmark::DoNotOptimize(st.fileCount());
  }
  bs.SetItemsProcessed(bs.iterations() * kFiles);
}

// Each benchmark runs exactly 5 iterations and reports in milliseconds.
BENCHMARK(BM_Set100kNewPaths)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Get100kExact)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Get100kAlias)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileByID100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Save100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Work in a scratch home so the real configuration directory is never touched.
  char tmpl[] = "/tmp/murkle-state-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scratch home is removed after all benchmarks, saved state included.
  std::filesystem::remove_all(home);
  return 0;
}
