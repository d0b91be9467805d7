// The crash test's child: starts the pipelines on a data folder as the application does, makes
// sure one run waits on an approval, then starts file-writing runs without end (at most eight at
// a time) until it is killed. Prints "ready" once its start-up is done.
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/random.h"
#include "tests/crash/crash_world.h"

using namespace talvick;
using namespace talvick::test::crash;
namespace store = talvick::pipelines::store;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvick_crash_child DATA-FOLDER\n");
    return 2;
  }
  const fs::path data = argv[1];
  CrashWorld world;
  auto p = pipelines::engine::start_pipelines(world.parts(data));
  if (p->unavailable) {
    std::fprintf(stderr, "crash child: %s\n", p->unavailable->c_str());
    return 1;
  }
  if (p->key_reading) p->key_reading->wait_settled();
  const auto files = files_pipeline(out_folder(data));
  const auto approval = approval_pipeline(out_folder(data));
  bool approval_waits = false;
  if (auto locked = store::try_lock_open_store(*p->store)) {
    auto& db = *(*locked)->db;
    (void)store::save_workflow(db, files);
    (void)store::save_workflow(db, approval);
    auto st = db.prepare("SELECT COUNT(*) FROM runs WHERE workflow_id = ?1 AND status = 'waiting'");
    if (st && st->bind_all(std::string(kApprovalPipeline)) && st->step().value_or(false))
      approval_waits = st->column_int64(0) > 0;
  }
  if (!approval_waits)
    p->runs->start_run(approval, "t", Json{{"tag", "ask-" + core::random_hex(6)}});
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    while (p->runs->active_runs() >= 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
    p->runs->start_run(files, "t", Json{{"tag", core::random_hex(8)}});
  }
}
