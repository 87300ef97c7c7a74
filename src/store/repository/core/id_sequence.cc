/*
 * Steps a named counter row inside one transaction and formats the result as a readable
 * identifier.
 */
#include "store/repository/core/id_sequence.h"

#include <fmt/format.h>

#include "base/kernel/text.h"

namespace zolvex::repository {

Result<std::string> NextPrefixedID(const Repository& repo, std::string_view prefix) {
  std::string normalized = ToUpperAscii(Trim(prefix));
  if (normalized.empty() || normalized.size() > 16) return Fail(kErrInvalidIDPrefix);
  const std::string name = "id:" + normalized;
  const TimePoint now = repo.Now();
  int64_t value = 0;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    // First use creates the row at 0 and later uses leave it alone, so the update below always
    // finds a row and a new counter yields 1.
    auto ins = tx.conn().Exec(
        "INSERT INTO id_sequences (name, value, updated_at) VALUES (?, 0, ?) "
        "ON CONFLICT DO NOTHING",
        {name, now});
    if (!ins) return Fail(ins.error());
    auto up = tx.conn().Exec(
        "UPDATE id_sequences SET value = value + 1, updated_at = ? WHERE name = ?", {now, name});
    if (!up) return Fail(up.error());
    ZX_ASSIGN_OR_RETURN(auto v,
                        tx.conn().QueryValue("SELECT value FROM id_sequences WHERE name = ? "
                                             "ORDER BY name LIMIT 1",
                                             {name}));
    if (!v) return Fail(kErrNotFound);
    value = v->AsInt();
    return Ok();
  }));
  // The width pads but does not cut: 42 becomes 000042, while 1000000 keeps its seven digits.
  return fmt::format("{}_{:06d}", normalized, value);
}

}  // namespace zolvex::repository
