// Status questions about the walk's files and folders, and their answers.
// A question's number says whom its answer is for: a file's is the index
// of its entry in the list, a folder identity's the index the rounds gave
// it (rounds_await). A host that keeps questions in flight answers them
// later and out of order; one that cannot is asked here at once, and its
// answers wait here with the others. The walk owns the record (`queries`)
// and asks with the verbs below; nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host.h"

struct queries {
  std::vector<answer> given;  // answered at once, not yet taken
};

// The number of a question about the file of entry `i`, and about the
// identity of folder `i` of the rounds'.
constexpr uint64_t q_folder_bit = uint64_t(1) << 63;
inline uint64_t q_file(size_t i) { return i; }
inline uint64_t q_folder(size_t i) { return q_folder_bit | i; }
// Whether question `q` is about a folder, and the index it was asked with.
inline bool q_is_folder(uint64_t q) { return (q & q_folder_bit) != 0; }
inline size_t q_index(uint64_t q) { return size_t(q & ~q_folder_bit); }

// Asks host_stat at once, for a host that did not take question `q`.
void query_at_once(queries& qs, uint32_t tag, std::string_view name, std::string_view abs, uint64_t q);
// Asks for the status of `name` (ending with a NUL, in place until
// answered) in folder `tag`, whose path is `abs`, as question `q`. Asked
// once a matching file: inline, so that it costs the host's call alone.
inline void query_file(queries& qs, uint32_t tag, std::string_view name, std::string_view abs, uint64_t q) {
  if (!host_ask(tag, name, abs, q)) query_at_once(qs, tag, name, abs, q);
}
// Asks for the identity of folder `tag`, being listed, as question `q`.
void query_folder(queries& qs, uint32_t tag, std::string_view abs, uint64_t q);
// Appends to `out` the answers that have come; with `all`, every one.
inline void query_answers(queries& qs, std::vector<answer>& out, bool all) {
  host_answers(out, all);
  if (qs.given.empty()) return;
  out.insert(out.end(), qs.given.begin(), qs.given.end());
  qs.given.clear();
}
