// Many clients at once: racing records of one path have exactly one winner, and
// records of different paths are all kept.

#include <atomic>
#include <barrier>
#include <mutex>

#include "server_fixture.h"

namespace murkle::server {
namespace {

using testing::Account;
using testing::Device;
using testing::randomB64;
using testing::randomHex64;
using testing::RunningServer;
using testing::TempDir;

TEST(Concurrency, RacingRecordsOfOnePathHaveExactlyOneWinner) {
  TempDir dir;
  RunningServer server(dir.path() + "/data");
  Account account(server.url(), "race@example.com");
  account.create();
  constexpr int kDevices = 6;
  std::vector<Device> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(account.enroll());

  std::string path = randomB64(32);
  std::string base = randomHex64();
  // Seeds the path with a first version, so every round records against a non-empty base.
  Account::put(devices[0].client, path, base);

  for (int round = 0; round < 5; ++round) {
    // Every device uploads first, then all record against the same base at once.
    std::vector<api::PresignUploadResp> uploads;
    std::vector<std::string> checksums;
    // Uploads finish before the barrier, so only RecordFile races.
    for (auto& d : devices) {
      uploads.push_back(d.client.PresignUpload("r.enc"));
      d.client.putToPresigned(uploads.back().uploadUrl, asBytes("race"));
      checksums.push_back(randomHex64());
    }
    // The barrier releases all six threads together so their records overlap as much as possible.
    std::barrier start(kDevices);
    std::mutex mu;
    std::vector<std::string> winners;
    std::vector<std::string> losersSaw;
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
      threads.emplace_back([&, i] {
        // Every thread records its own checksum against the same shared base; only one can match
        // the current version.
        api::RecordFileReq req{randomB64(40), path, checksums[i], randomHex64(), 4, uploads[i].storageKey, base, false};
        start.arrive_and_wait();
        try {
          devices[i].client.RecordFile(req);
          std::lock_guard lock(mu);
          winners.push_back(checksums[i]);
        } catch (const Error& e) {
          // find looks for an ApiError inside the error. A loser must be a 409 carrying the
          // current version, and that version's checksum must be the winner's.
          auto* a = e.find<api::ApiError>();
          std::lock_guard lock(mu);
          if (a && a->status() == 409 && a->current()) {
            losersSaw.push_back(a->current()->checksum);
          } else {
            ADD_FAILURE() << e.what();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    EXPECT_EQ(losersSaw.size(), static_cast<size_t>(kDevices - 1));
    for (const auto& seen : losersSaw) EXPECT_EQ(seen, winners[0]);
    // The winner becomes the next round's base; a stale base would make every device lose.
    base = winners[0];
  }
}

TEST(Concurrency, ParallelRecordsOfDifferentPathsAreAllKept) {
  TempDir dir;
  RunningServer server(dir.path() + "/data");
  Account account(server.url(), "many@example.com");
  account.create();
  // 8 clients × 25 puts = 200 records, each under its own random path.
  constexpr int kClients = 8, kEach = 25;
  std::vector<Device> devices;
  for (int i = 0; i < kClients; ++i) devices.push_back(account.enroll());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        try {
          Account::put(devices[i].client, randomB64(32), randomHex64());
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t total = 0;
  std::string cursor;
  Time last;
  do {
    // A default Time as since starts from the beginning, and the cursor is empty on the first
    // request and after the last page. Strictly increasing updatedAt across all pages means no two
    // versions share a timestamp.
    auto page = devices[0].client.Delta(Time(), cursor, 500);
    for (const auto& f : page.files) {
      EXPECT_TRUE(f.updatedAt.after(last));
      last = f.updatedAt;
    }
    total += page.files.size();
    cursor = page.cursor;
  } while (!cursor.empty());
  // All 200 records must be present, none lost to the parallel writes.
  EXPECT_EQ(total, static_cast<size_t>(kClients * kEach));
}

}  // namespace
}  // namespace murkle::server
