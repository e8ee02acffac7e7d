// Status questions about the walk's files and folders, and their answers.
// A question's number says whom its answer is for: a file's is the index
// of its entry in the list, a folder identity's the set of positions the
// rounds record it with, and a name that waits for its answer before the walk
// knows what to do with it (its kind, where the listing gave none; a
// link's target) the index of the place it waits in here. A host that
// keeps questions in flight answers them later and out of order; one that
// cannot is asked here at once, and its answers wait here with the others.
// The walk owns the record (`queries`) and asks with the verbs below;
// nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "pattern.h"

// A name of a folder being listed, and how the pattern reaches it.
struct child {
  std::string_view name;  // as listed, or as the pattern spells it out
  uint8_t kind;           // as listed: k_unknown for a name spelled out
  bool twin = false;      // its folder lists a name alike but for letter case (where names ignore it)
  bool spelled = false;   // spelled out by the pattern, and not in a listing
  bool stars = false;     // a "**" reached it
  bool yield = false;     // yielded as whatever it is (a last component matched it)
  uint32_t set = no_set;  // the positions it leads to
  uint32_t alt = no_set;  // for a link that "**" reached: the positions it keeps where its folder is on its path
  uint64_t ino = 0;       // the file number the listing gave for a folder, or 0
};

// A name of folder `folder` that waits for its status, held here so that
// the host may read it until answered: `c.name` points at `name`.
struct pending {
  uint32_t folder = 0;
  child c;
  std::string name;
};

struct queries {
  std::vector<answer> given;   // answered at once, not yet taken
  std::deque<pending> held;    // by index; each stays in place
  std::vector<uint32_t> free;  // indexes of `held` not in use
};

// The number of a question about the file of entry `i`, about the identity
// of a folder listed with set `i`, and about the name held as `i`.
constexpr uint64_t q_folder_bit = uint64_t(1) << 63, q_held_bit = uint64_t(1) << 62;
inline uint64_t q_file(size_t i) { return i; }
inline uint64_t q_folder(size_t i) { return q_folder_bit | i; }
inline uint64_t q_held(size_t i) { return q_held_bit | i; }
// Whether question `q` is about a folder, or a name held; and the index it
// was asked with.
inline bool q_is_folder(uint64_t q) { return (q & q_folder_bit) != 0; }
inline bool q_is_held(uint64_t q) { return (q & q_held_bit) != 0; }
inline size_t q_index(uint64_t q) { return size_t(q & ~(q_folder_bit | q_held_bit)); }

// Holds name `c` of folder `t` while its status is asked for: its index.
size_t query_hold(queries& qs, uint32_t t, const child& c);
// The name held as `i`.
inline pending& query_held(queries& qs, size_t i) { return qs.held[i]; }
// Lets go of the name held as `i`.
inline void query_free(queries& qs, size_t i) { qs.free.push_back(uint32_t(i)); }
// How many names are held.
inline size_t query_holding(const queries& qs) { return qs.held.size() - qs.free.size(); }

// Asks host_stat at once, for a host that did not take question `q`.
void query_at_once(queries& qs, uint32_t tag, std::string_view name, std::string_view abs, uint64_t q);
// Asks for the status of `name` (ending with a NUL, in place until
// answered) in folder `tag`, whose path is `abs`, as question `q`. Asked
// once a matching file: inline, so that it costs the host's call alone.
inline void query_file(queries& qs, uint32_t tag, std::string_view name, std::string_view abs, uint64_t q) {
  if (!host_ask(tag, name, abs, q)) query_at_once(qs, tag, name, abs, q);
}
// Appends to `out` the answers that have come; with `all`, every one.
inline void query_answers(queries& qs, std::vector<answer>& out, bool all) {
  host_answers(out, all);
  if (qs.given.empty()) return;
  out.insert(out.end(), qs.given.begin(), qs.given.end());
  qs.given.clear();
}
