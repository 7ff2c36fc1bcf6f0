// Queue options shared by the crash test and its writer: small pages, so that
// kills often land while a page is being created or switched.
#pragma once

#include "pagequeue/filequeue.h"

namespace kestrel::pagequeue::testing {

inline Options CrashOptions() {
  Options o;
  o.DataPageSize = 256 * 1024;
  o.IndexItemsPerPage = 10;  // 1024 items per index page
  return o;
}

// The writer's odd-numbered threads append batches of this many items
// (EnqueueBatch), the even ones single items. A batch is seen whole or not
// at all: a batch thread's items in the queue are a multiple of it.
inline constexpr uint64_t kCrashBatch = 7;

}  // namespace kestrel::pagequeue::testing
