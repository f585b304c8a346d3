// Rows the desktop user may write into its own hive (user.db) below the
// product key, SOFTWARE\Quendar\Peloris: keys that no path can name, trees
// of any width and depth, and rows that are no key at all.  Tests plant
// them with SQL on the hive file, as any program of the user's could.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace testing_support {

struct PlantedTree {
  const char* what;
  // SQL on the hive; "$P" stands for the product key's id (WithProductKeyId).
  // Planted keys have ids above 900000; the odd ones carry a value and a
  // sub-key with a value of its own.
  std::string sql;
  // How many of the planted rows are not below the product key when it is
  // deleted: they stay.
  int rows_not_below = 0;
};
inline void PrintTo(const PlantedTree& tree, std::ostream* out) { *out << tree.what; }

// An empty name, a backslash in a name, a fold that is not the name's,
// 20,000 keys side by side, a chain 3,000 deep, a row with the root's own
// id 0 (the root's keys then seem to lie below it), and a key made its own
// parent (no longer below the product key).
const std::vector<PlantedTree>& PlantedTrees();

// `sql` with every "$P" replaced by a sub-query that gives the product
// key's id.
std::string WithProductKeyId(std::string sql);

}  // namespace testing_support
