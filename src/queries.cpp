// Status questions (see queries.h): handed to the host, or asked of it at
// once where it keeps none in flight.
#include "queries.h"

void query_at_once(queries& qs, uint32_t tag, std::string_view name, std::string_view abs, uint64_t q) {
  qs.given.push_back({q, tag, host_stat(tag, name, abs)});
}

size_t query_hold(queries& qs, uint32_t t, const child& c) {
  size_t i = qs.held.size();
  if (qs.free.empty()) {
    qs.held.emplace_back();
  } else {
    i = qs.free.back();
    qs.free.pop_back();
  }
  pending& p = qs.held[i];
  p.folder = t;
  p.c = c;
  p.name = c.name;
  p.c.name = p.name;
  return i;
}
