/*
 * Joins the family tables into one index and looks operations up by name. The first lookup or
 * listing builds the index, once even with concurrent callers; later calls only read it. It holds
 * pointers to rows and views of their names, so the families' tables must outlive it.
 */
#include "service/dispatch.hpp"

#include <algorithm>
#include <unordered_map>

namespace tq::service {

namespace {

// The one list of families; a new family adds one line here.
std::span<const Operation> (*const kFamilies[])() = {
    LifecycleOperations, BoundaryOperations, ProfileOperations, RecordOperations,
    VaultOperations,     ExchangeOperations, KeyOperations,     UpdateOperations,
    SFTPOperations,      SessionOperations,  SFTPFileOperations, KeelmawOperations,
};

struct Index {
  std::vector<const Operation*> all;
  std::unordered_map<std::string_view, const Operation*> byName;
  Index() {
    for (auto family : kFamilies) {
      for (const Operation& op : family()) {
        all.push_back(&op);
        // emplace keeps the first row of a repeated name, while the list above would hold both.
        byName.emplace(op.name, &op);
      }
    }
  }
};

const Index& TheIndex() {
  static const Index index;
  return index;
}

}  // namespace

const Operation* FindOperation(std::string_view name) {
  const auto& idx = TheIndex();
  auto it = idx.byName.find(name);
  return it == idx.byName.end() ? nullptr : it->second;
}

std::vector<const Operation*> AllOperations() { return TheIndex().all; }

}  // namespace tq::service
