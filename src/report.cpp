// Sorting, grouping and the line format; its record keeps the local time's
// offset and date from line to line.
#include "report.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host.h"

namespace {

constexpr size_t bufmax = 1 << 20;

int cmp(const pathparts& a, const pathparts& b) {
  const std::string_view pa[3] = {a.dir, a.sep, a.name}, pb[3] = {b.dir, b.sep, b.name};
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  for (;;) {
    while (ia < 3 && oa == pa[ia].size()) ++ia, oa = 0;
    while (ib < 3 && ob == pb[ib].size()) ++ib, ob = 0;
    if (ia == 3 || ib == 3) return (ia == 3 ? 0 : 1) - (ib == 3 ? 0 : 1);
    const size_t k = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
    if (int c = memcmp(pa[ia].data() + oa, pb[ib].data() + ob, k)) return c;
    oa += k;
    ob += k;
  }
}

char* put2(char* o, int64_t v) {
  o[0] = char('0' + v / 10);
  o[1] = char('0' + v % 10);
  return o + 2;
}

int64_t floordiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The local time of the last line: the hour whose offset is known, and the
// day whose date is written.
struct zone {
  int64_t hour = INT64_MIN;
  int64_t offset = 0;
  bool hourly = false;  // `offset` holds for every second of `hour`
  int64_t day = INT64_MIN;
  std::string date;  // of `day`, "YYYY-MM-DD "
};

zone last_line;

}  // namespace

bool flush(outbuf& o) {
  if (o.write && !o.buf.empty()) {
    if (!o.failed && !o.write(o.buf.data(), o.buf.size())) o.failed = true;
    o.buf.clear();
  }
  return !o.failed;
}

bool near(const entry& a, const entry& b, uint64_t sec) {
  if (sec == UINT64_MAX) return true;
  // Exact in whole seconds and nanoseconds; the difference of the seconds
  // always fits an unsigned 64-bit number.
  const uint64_t d = uint64_t(b.sec) - uint64_t(a.sec);
  const uint32_t na = nsec_of(a), nb = nsec_of(b);
  if (nb >= na) return d < sec || (d == sec && nb == na);
  return d <= sec;
}

void civil(int64_t t, int64_t off, std::string& out) {
  if ((off > 0 && t > INT64_MAX - off) || (off < 0 && t < INT64_MIN - off)) off = 0;
  t += off;
  const int64_t days = floordiv(t, 86400), s = (t % 86400 + 86400) % 86400;
  // Days to a proleptic Gregorian date, by eras of 400 years.
  const int64_t z = days + 719468;
  const int64_t era = floordiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char b[64], *o = b;
  if (y < 0) *o++ = '-';
  char yb[24];
  int64_t ya = y < 0 ? -y : y;
  int n = 0;
  do {
    yb[n++] = char('0' + ya % 10);
    ya /= 10;
  } while (ya > 0 || n < 4);
  while (n > 0) *o++ = yb[--n];
  *o++ = '-';
  o = put2(o, m);
  *o++ = '-';
  o = put2(o, d);
  *o++ = ' ';
  o = put2(o, s / 3600);
  *o++ = ':';
  o = put2(o, s / 60 % 60);
  *o++ = ':';
  o = put2(o, s % 60);
  out.append(b, size_t(o - b));
}

void stamp(int64_t t, std::string& out) {
  // The zone's offset is asked for once an hour of time: when it is the
  // same at both ends of the hour, it holds for every second in it.
  zone& z = last_line;
  const int64_t h = floordiv(t, 3600);
  if (h != z.hour) {
    z.hour = h;
    int64_t a = 0, b = 0;
    z.hourly = h > INT64_MIN / 3600 + 1 && h < INT64_MAX / 3600 - 1 && host_offset(h * 3600, a) &&
               host_offset(h * 3600 + 3599, b) && a == b;
    z.offset = a;
  }
  int64_t off = z.offset;
  if (!z.hourly && !host_offset(t, off)) off = 0;
  // Lines of one group mostly share their local day: its date is written
  // once and kept.
  int64_t& day = z.day;
  std::string& date = z.date;
  const bool fits = !((off > 0 && t > INT64_MAX - off) || (off < 0 && t < INT64_MIN - off));
  if (!fits || t + off < INT64_MIN + 86400) {
    civil(t, fits ? off : 0, out);
    return;
  }
  const int64_t local = t + off, d = floordiv(local, 86400);
  if (d != day) {
    day = d;
    date.clear();
    civil(d * 86400, 0, date);
    date.resize(date.size() - 8);
  }
  const int64_t s = local - d * 86400;
  char b[8];
  put2(put2(put2(b, s / 3600) + 1, s / 60 % 60) + 1, s % 60);
  b[2] = b[5] = ':';
  out += date;
  out.append(b, 8);
}

namespace {

// Orders entries [b, e), whose time keys are alike above bit `shift` + 8:
// a radix sort in place, eight bits a level from the most significant,
// down to runs short enough for a comparison sort, which also orders the
// bits below the last level and equal times by their paths.
void radix(const list& l, entry* b, entry* e, int64_t lo, int shift) {
  auto before = [&l](const entry& x, const entry& y) {
    if (x.sec != y.sec) return x.sec < y.sec;
    if (nsec_of(x) != nsec_of(y)) return nsec_of(x) < nsec_of(y);
    return cmp(parts_of(l, x), parts_of(l, y)) < 0;
  };
  if (e - b <= 64 || shift < 0) {
    std::sort(b, e, before);
    return;
  }
  // The key: seconds after the earliest above the 30 bits of nanoseconds.
  auto digit = [lo, shift](const entry& x) {
    return unsigned((((uint64_t(x.sec) - uint64_t(lo)) << 30 | nsec_of(x)) >> shift) & 0xFF);
  };
  size_t count[256] = {};
  for (const entry* p = b; p != e; ++p) ++count[digit(*p)];
  entry *next[256], *last[256];
  entry* at = b;
  for (unsigned d = 0; d < 256; ++d) {
    next[d] = at;
    last[d] = at += count[d];
  }
  // Each swap puts one entry in its own bucket for good.
  for (unsigned d = 0; d < 256; ++d)
    while (next[d] != last[d]) {
      const unsigned to = digit(*next[d]);
      if (to == d)
        ++next[d];
      else
        std::swap(*next[d], *next[to]++);
    }
  at = b;
  for (unsigned d = 0; d < 256; at += count[d++])
    if (count[d] > 1) radix(l, at, at + count[d], lo, shift - 8);
}

}  // namespace

void sort_entries(list& l) {
  if (l.ents.empty()) return;
  auto [lo, hi] =
      std::minmax_element(l.ents.begin(), l.ents.end(), [](const entry& a, const entry& b) { return a.sec < b.sec; });
  const int64_t first = lo->sec;
  const uint64_t span = uint64_t(hi->sec) - uint64_t(first);
  // Times further apart than 2^34 seconds (five centuries) leave no room for
  // the key: compared whole. The first level takes the key's top eight bits.
  const bool fits = span < (uint64_t(1) << 34);
  const int shift = fits ? std::max(0, int(std::bit_width(span << 30 | nsec_unknown)) - 8) : -1;
  radix(l, l.ents.data(), l.ents.data() + l.ents.size(), first, shift);
}

void report(list& l, uint64_t sec, outbuf& o) {
  // Room for what is gathered between two writes, taken before the first
  // line: memory that runs out now ends the run before anything is
  // written, not halfway through the report.
  o.buf.reserve(bufmax + l.longest + 64);
  sort_entries(l);
  auto line = [&](const entry& e) {
    stamp(e.sec, o.buf);
    o.buf += " - \"";
    const pathparts p = parts_of(l, e);
    o.buf += p.dir;
    o.buf += p.sep;
    o.buf += p.name;
    o.buf += '"';
    o.buf += host_eol;
    if (o.buf.size() >= bufmax) flush(o);
  };
  size_t group = 0;
  for (size_t i = 0; i < l.ents.size(); ++i) {
    // Entries in time order lie scattered through the stored paths: each
    // file's record is fetched ahead of its line, and its folder's path
    // soon after.
    if (i + 16 < l.ents.size()) __builtin_prefetch(text_at(l, record_of(l.ents[i + 16])));
    if (i + 8 < l.ents.size()) __builtin_prefetch(text_at(l, dir_of(l, l.ents[i + 8]).off));
    if (i > 0 && near(l.ents[i - 1], l.ents[i], sec)) {
      if (group == 0) line(l.ents[i - 1]);
      line(l.ents[i]);
      ++group;
    } else {
      if (group > 0) o.buf += host_eol;
      group = 0;
    }
  }
}
