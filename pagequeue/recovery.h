// Recovery at Open: reads the front and meta pages, drops a torn tail, writes
// back from the sync log what the page files lost, and mends counters that
// damage left out of order (see the durability invariant in filequeue.h).
//
// Contract: runs once per Open, on Open's thread, before the queue is ready:
// no other thread touches the pages yet, so it takes no lock. It owns
// nothing once it returns: the counters and the opened sync log go to the
// file queue and its syncer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/result/result.h"
#include "pagequeue/queuepages.h"
#include "pagequeue/synclog.h"

namespace kestrel::pagequeue {

// What Open found, once mended.
struct Recovered {
  int64_t front = 0;  // the stored front
  int64_t tail = 0;
  AppendPosition head;   // where the next append goes
  int64_t dropped = 0;   // items of a torn tail dropped
  int64_t restored = 0;  // items written back from the sync log
  // The sync log (Options::SyncLogSize, or one an earlier run left): its
  // items were written back; the page files still have to be synced before
  // its next lap begins.
  std::unique_ptr<SyncLog> log;
};

// The sync log's file in the queue directory.
std::string SyncLogPath(const QueuePages& pages);

// Makes the directories, opens the front and meta pages and recovers the
// queue (see above). `syncLogSize` as Options::SyncLogSize; with 0 a log
// left by an earlier run is read all the same.
Result<Recovered> Recover(QueuePages& pages, int64_t syncLogSize);

}  // namespace kestrel::pagequeue
