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

}  // namespace kestrel::pagequeue::testing
