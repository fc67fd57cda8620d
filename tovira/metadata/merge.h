// Field-by-field merging of metadata records: fill a field the target lacks, or let a preferred
// source's value win. Records of several shapes (the photo record, the engine's own view of it)
// combine their sources by the same two rules, so the rules live here once.
#pragma once

#include <optional>
#include <vector>

namespace tovira_metadata::merge {

// Takes the source's value when the target has none.
template <class T>
void fill(std::optional<T>& dst, const std::optional<T>& src) {
  if (!dst && src) dst = src;
}
template <class T>
void fill(std::vector<T>& dst, const std::vector<T>& src) {
  if (dst.empty() && !src.empty()) dst = src;
}

// Takes the source's value whenever it has one.
template <class T>
void prefer(std::optional<T>& dst, const std::optional<T>& src) {
  if (src) dst = src;
}
template <class T>
void prefer(std::vector<T>& dst, const std::vector<T>& src) {
  if (!src.empty()) dst = src;
}

}  // namespace tovira_metadata::merge
