// Router: exact-path table from request path to handler. Kept apart from
// server.cpp so that code registering routes never compiles Beast.
#include "kit/httpserver/server.h"

namespace kestrel::httpserver {

void Router::Handle(std::string path, Handler h, bool blocking, Admission admit) {
  // A later registration of the same path replaces the earlier one.
  routes_.insert_or_assign(std::move(path), Route{std::move(h), blocking, std::move(admit)});
}

const Router::Route* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace kestrel::httpserver
