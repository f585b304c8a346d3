/*
 * Lists named SQL scripts, each planting one unusual key tree into the keys and vals tables below
 * the product key. The product key is written as the placeholder $P, which WithProductKeyId
 * replaces with a subquery.
 */
#include "support/planted_trees.h"

namespace testing_support {
namespace {

// A value for the odd key 900001, and a sub-key below it with a value.
constexpr char kBelowOdd[] =
    "INSERT INTO keys(id, parent, name, fold) VALUES(900002, 900001, 'below', 'BELOW');"
    "INSERT INTO vals(key, name, fold, type, data) VALUES(900001, 'v', 'V', 4, x'01000000');"
    "INSERT INTO vals(key, name, fold, type, data) VALUES(900002, 'v', 'V', 4, x'02000000');";

}  // namespace

// Built once on first call and shared; several entries append kBelowOdd, which needs key 900001 to
// be inserted first.
const std::vector<PlantedTree>& PlantedTrees() {
  // The chain gives ids 900001 to 903000, the first below $P and each later one below the one
  // before, with a value only on the deepest. The self-parent entry is planted normally with its
  // sub-key before the UPDATE points 900001 at itself.
  static const std::vector<PlantedTree> trees = {
      {"an empty name", std::string("INSERT INTO keys(id, parent, name, fold) VALUES(900001, $P, '', '');") + kBelowOdd},
      {"a backslash in a name",
       std::string("INSERT INTO keys(id, parent, name, fold) VALUES(900001, $P, 'a\\b', 'A\\B');") + kBelowOdd},
      {"a fold that is not the name's",
       std::string("INSERT INTO keys(id, parent, name, fold) VALUES(900001, $P, 'name', 'OTHER');") + kBelowOdd},
      {"20000 keys side by side",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO keys(id, parent, name, fold) SELECT 900000 + i, $P, 'k' || i, 'K' || i FROM n;"
       "INSERT INTO vals(key, name, fold, type, data) SELECT id, 'v', 'V', 4, x'01000000' FROM keys "
       "WHERE id > 900000;"},
      {"a chain 3000 deep",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO keys(id, parent, name, fold) "
       "SELECT 900000 + i, CASE i WHEN 1 THEN $P ELSE 900000 + i - 1 END, 'c', 'C' FROM n;"
       "INSERT INTO vals(key, name, fold, type, data) VALUES(903000, 'v', 'V', 4, x'01000000');"},
      {"a row whose id is 0", "INSERT INTO keys(id, parent, name, fold) VALUES(0, $P, 'zero', 'ZERO');"},
      {"a key made its own parent",
       std::string("INSERT INTO keys(id, parent, name, fold) VALUES(900001, $P, 'self', 'SELF');") + kBelowOdd +
           "UPDATE keys SET parent = id WHERE id = 900001;",
       2},
  };
  return trees;
}

std::string WithProductKeyId(std::string sql) {
  const std::string product =
      "(SELECT id FROM keys WHERE fold = 'PELORIS' AND parent = (SELECT id FROM keys WHERE fold = "
      "'QUENDAR' AND parent = (SELECT id FROM keys WHERE fold = 'SOFTWARE' AND parent = 0)))";
  // Each $P becomes a scalar subquery that walks SOFTWARE, QUENDAR, PELORIS down from parent 0 by
  // fold; if that path is missing, the subquery yields NULL. Searching resumes at the replacement,
  // which holds no $P, so the loop ends.
  for (size_t at = sql.find("$P"); at != std::string::npos; at = sql.find("$P", at)) sql.replace(at, 2, product);
  return sql;
}

}  // namespace testing_support
