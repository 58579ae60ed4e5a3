/*
 * Filters failure texts for the page by redacting them and letting through only those with a
 * listed opening.
 */
#include "shell/user_errors.hpp"

#include <array>

#include "storage/diagnostics.hpp"

namespace keldo::shell {

namespace {

// Matching is case-sensitive and only at the start of the text. The order has no effect, since
// every match returns the same redacted text.
constexpr std::array<std::string_view, 21> kUserErrorPrefixes = {
    "AniList",
    "La ricerca AniList",
    "Questa fonte",
    "Inserisci un titolo",
    "L'ID AniList",
    "Il link AniList",
    "La copertina selezionata",
    "Il titolo personalizzato",
    "La descrizione personalizzata",
    "Fonte non trovata",
    "Aggiorna la scheda",
    "Scegli una cartella",
    "Coordinatore download",
    "Limite della coda",
    "File da verificare",
    "Presenza della fonte",
    "ID richiesta",
    "Associazione locale",
    "Riserva download",
    "Attendi la fine dei trasferimenti",
    "Cartella condivisa",
};

}  // namespace

std::string user_error_text(std::string_view text) {
  // Redaction comes first, so the prefix test judges exactly the text that would be returned.
  std::string redacted = storage::redact_text(text);
  for (std::string_view prefix : kUserErrorPrefixes)
    if (std::string_view(redacted).starts_with(prefix)) return redacted;
  return std::string(kGenericFailureText);
}

std::string error_text_to_user(const base::Error& error) { return user_error_text(error.text()); }

}  // namespace keldo::shell
