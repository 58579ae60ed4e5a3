/*
 * Turns the argument vector into a checked command or an error, without touching files, network or
 * console. A caller first takes a leading --db PATH off with split_database_option, then passes
 * the remaining words to check_command, which finds the table row and checks word count, protected
 * storage and values in that order. The value checks index the words directly and rely on the
 * count check before them. The selection parser and the guide text stand apart from that path, and
 * the only thing kept between calls is the guide, built once.
 */
#include "cli/arguments.hpp"

#include <charconv>

#include "base/text.hpp"

namespace keldo::cli {
namespace {

using base::Result;

// Puts the same text in both members of the error, so a refusal reads the same whichever of them
// is used.
std::unexpected<base::Error> refuse(std::string text) { return std::unexpected(base::Error{text, text}); }

// One accepted spelling. Several rows may share a command, as help, -h and --help do, so checks
// that must treat aliases alike go by command and not by word.
struct Row {
  std::string_view word;
  Command command;
  bool is_protected;
};

constexpr Row kTable[] = {
    {"help", Command::help, false},
    {"-h", Command::help, false},
    {"--help", Command::help, false},
    {"exit", Command::exit, false},
    {"add", Command::add, false},
    {"add-bulk", Command::add_bulk, false},
    {"refresh", Command::refresh, true},
    {"refresh-all", Command::refresh_all, true},
    {"metadata-consent", Command::metadata_consent, true},
    {"anilist-consent", Command::metadata_consent, true},
    {"myanimelist-complete", Command::myanimelist_complete, true},
    {"anilist-search", Command::anilist_search, true},
    {"anilist-complete", Command::anilist_complete, true},
    {"anilist-associate", Command::anilist_associate, true},
    {"list", Command::list, false},
    {"remove", Command::remove, false},
    {"settings", Command::settings, false},
    {"download", Command::download, false},
    {"plan", Command::plan, false},
    {"scrape", Command::scrape, false},
    {"providers", Command::providers, false},
    {"update", Command::update, false},
    {"library-fixture", Command::library_fixture, false},
    {"library-import", Command::library_import, false},
    {"library-open", Command::library_open, false},
};

// Compares exactly, case included, so "Add" finds no row. The pointer leads into the constant
// table and stays valid for the whole run.
const Row* find_row(std::string_view word) {
  for (const auto& row : kTable) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

// A signed 64-bit decimal as Rust-style integer parsing reads it: optional sign, then digits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A second sign fails here: "+-5" has become "-5" by now, and the minus is not a digit.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars accepts a minus sign but no plus, so a plus stays dropped and a minus is put
  // back. Parsing with the minus in place lets -9223372036854775808 through, whose magnitude alone
  // would not fit.
  std::string digits = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view trim_selection_space(std::string_view s) {
  // Selection pieces are typed by a person: trim the ASCII white space a shell can carry.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Only a leading --db counts; anywhere else it stays an ordinary word. "--db lib.sqlite list"
// gives the path lib.sqlite and the single word list, while "--db lib.sqlite" alone is refused
// because a command must follow. Without the option the words pass through unchanged, even when
// there are none.
Result<SplitArguments> split_database_option(std::vector<std::string> arguments) {
  SplitArguments out;
  if (!arguments.empty() && arguments.front() == "--db") {
    if (arguments.size() < 3) return refuse("--db requires path and command");
    out.explicit_database = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  out.words = std::move(arguments);
  return out;
}

bool is_known_command(std::string_view word) { return find_row(word) != nullptr; }

// Here n includes the command word, so a command with one argument is checked against 2.
std::optional<base::Error> wrong_argument_count(const std::vector<std::string>& words, size_t n) {
  if (words.size() == n) return std::nullopt;
  return base::Error{"Wrong argument count; use --help", "Wrong argument count; use --help"};
}

// Picks the form by the number of words, command included, and expects the flags at fixed
// positions: "download --request-id ID URL" has four words, "download --diagnostic URL --episode
// 7" has five. The source and episode are copied as typed, without a check of their form. The lone
// word download leaves all three fields empty.
Result<DownloadArguments> check_download_args(const std::vector<std::string>& words) {
  DownloadArguments args;
  switch (words.size()) {
    case 1: return args;
    case 2: args.source = words[1]; return args;
    case 4:
      if (words[1] == "--request-id") {
        args.request_id = words[2];
        args.source = words[3];
        return args;
      }
      break;
    case 5:
      if (words[1] == "--diagnostic" && words[3] == "--episode") {
        args.source = words[2];
        args.episode = words[4];
        return args;
      }
      break;
    default: break;
  }
  return refuse("download accepts [source], or --diagnostic SOURCE --episode NUMBER");
}

Result<CheckedCommand> check_command(const std::vector<std::string>& words, bool explicit_database) {
  // No words at all behaves as help, which has no count check and reads no further word, so
  // nothing below indexes an empty vector.
  const std::string word = words.empty() ? "help" : words.front();
  const Row* row = find_row(word);
  if (!row) return refuse("Unknown command; use --help");

  CheckedCommand checked;
  checked.command = row->command;
  const size_t n = words.size();
  // The allowed counts include the command word: {2} means exactly one argument, {1, 3} means none
  // or two.
  auto count_is = [&](std::initializer_list<size_t> allowed) {
    for (size_t a : allowed) {
      if (n == a) return true;
    }
    return false;
  };

  // Count first, with the row's own text where it has one.
  switch (row->command) {
    case Command::help: break;
    case Command::exit: case Command::refresh_all: case Command::list:
      if (!count_is({1})) {
        return refuse(row->command == Command::refresh_all ? "refresh-all does not accept arguments"
                                                           : "Wrong argument count; use --help");
      }
      break;
    case Command::add: case Command::add_bulk: case Command::refresh: case Command::metadata_consent:
    case Command::myanimelist_complete: case Command::anilist_complete: case Command::remove:
      if (!count_is({2})) return refuse("Wrong argument count; use --help");
      break;
    case Command::anilist_search: case Command::anilist_associate: case Command::plan: case Command::scrape:
    case Command::library_fixture: case Command::library_open:
      if (!count_is({3})) return refuse("Wrong argument count; use --help");
      break;
    case Command::library_import:
      if (!count_is({4})) return refuse("Wrong argument count; use --help");
      break;
    case Command::settings:
      if (!count_is({1, 3})) return refuse("settings expects KEY VALUE or no arguments");
      break;
    // Three words match no download form and stop here with the general text. Four or five words
    // with the wrong flags pass this check and get the refusal of check_download_args instead.
    case Command::download:
      if (!count_is({1, 2, 4, 5})) return refuse("Wrong argument count; use --help");
      break;
    case Command::providers:
      // An empty vector was mapped to help, so n is at least 1 here and this lets through one or
      // two words.
      if (n >= 3) return refuse("providers accepts at most one URL");
      break;
    case Command::update:
      if (!count_is({2, 3})) {
        return refuse("update expects status, check, download, install --confirm, or restore --confirm");
      }
      break;
  }

  if (row->is_protected && explicit_database) {
    // The alias anilist-consent is refused under the name metadata-consent; other protected
    // commands are named by their own row.
    const std::string_view name = row->command == Command::metadata_consent ? "metadata-consent" : row->word;
    return refuse(std::string(name) + " uses the protected Kel-Do user storage; --db is not accepted");
  }

  // Reading words[1] and words[2] below is in range only because the count switch has already
  // fixed the sizes. A new command that takes a value needs its count there first.
  switch (row->command) {
    case Command::metadata_consent:
      if (words[1] != "on" && words[1] != "off") return refuse("metadata-consent expects on or off");
      checked.consent_on = words[1] == "on";
      break;
    case Command::anilist_associate: {
      auto id = parse_i64(words[2]);
      // Zero and negative numbers are refused together with text that is not a number, while "+12"
      // is accepted as 12.
      if (!id || *id <= 0) return refuse("AniList ID non valido");
      checked.anilist_id = *id;
      break;
    }
    case Command::download: {
      auto args = check_download_args(words);
      if (!args) return std::unexpected(args.error());
      checked.download = std::move(*args);
      break;
    }
    case Command::update: {
      const std::string& action = words[1];
      // The count check accepts two or three words whatever the action, so the pairing is settled
      // here: "update install" without --confirm and "update status now" both leave this empty and
      // are refused.
      std::optional<UpdateAction> parsed;
      if (n == 2 && action == "status") parsed = UpdateAction::status;
      if (n == 2 && action == "check") parsed = UpdateAction::check;
      if (n == 2 && action == "download") parsed = UpdateAction::download;
      if (n == 3 && action == "install" && words[2] == "--confirm") parsed = UpdateAction::install;
      if (n == 3 && action == "restore" && words[2] == "--confirm") parsed = UpdateAction::restore;
      if (!parsed) return refuse("update expects status, check, download, install --confirm, or restore --confirm");
      checked.update_action = parsed;
      break;
    }
    default: break;
  }
  return checked;
}

// Splits the text at commas and reads each piece as a one-based number or an inclusive range. With
// count 5, "1,4-7" yields index 1 and an error for "4-7": a range that runs past count is refused
// whole, not shortened. Good pieces are returned beside the errors, so a caller that wants all or
// nothing must look at errors first.
RemoveSelection parse_remove_selection(std::string_view selection, std::uint64_t count) {
  RemoveSelection out;
  size_t start = 0;
  while (true) {
    const size_t comma = selection.find(',', start);
    const std::string_view piece =
        selection.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<std::uint64_t> a, b;
    if (const size_t dash = piece.find('-'); dash != std::string_view::npos) {
      a = base::parse_unsigned_decimal(trim_selection_space(piece.substr(0, dash)));
      b = base::parse_unsigned_decimal(trim_selection_space(piece.substr(dash + 1)));
    } else {
      a = b = base::parse_unsigned_decimal(piece);
    }
    // The bounds are checked before the loop, so a huge typed range cannot make it run past count.
    // Overlaps collapse in the set: "2,1-3" gives 1, 2 and 3.
    if (a && b && *a >= 1 && *a <= *b && *b <= count) {
      for (std::uint64_t i = *a; i <= *b; ++i) out.indices.insert(i);
    } else {
      out.errors.push_back("Selezione non valida: " + std::string(piece));
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the length of the text, which find and substr both
    // accept, so the last piece is empty and goes through the same checks.
    start = comma + 1;
  }
  return out;
}

// Built on the first call; initialisation of a local static is thread-safe, and later calls return
// a reference to the same string.
const std::string& guide_text() {
  static const std::string text = [] {
    static constexpr std::string_view kLines[] = {
        "Kel-Do CLI — libreria locale offline",
        "Eseguito senza argomenti mostra questa guida.",
        "Nessun download o installazione è automatico.",
        "Usage: kel-do [--db PATH] COMMAND [ARGS]",
        "add URL                 Aggiungi e acquisisci una fonte nel profilo protetto",
        "add-bulk TEXT           Aggiungi e acquisisci URL separati da virgola, ; o newline",
        "refresh URL             Aggiorna una fonte AnimeWorld gia' salvata",
        "refresh-all             Aggiorna esplicitamente tutte le fonti salvate",
        "metadata-consent on|off Abilita o disabilita le richieste metadati esterne manuali",
        "myanimelist-complete URL",
        "Completa dalla scheda MyAnimeList esposta dalla fonte",
        "anilist-search URL Q    Cerca candidati AniList senza associarli",
        "anilist-complete URL    Collega l'ID AniList esposto dalla fonte, se presente",
        "anilist-associate URL ID",
        "Collega esplicitamente un candidato AniList",
        "list                    Elenca URL ordinati",
        "remove SELECTION        Rimuovi indici 1,4-7; 0 annulla",
        "settings [KEY VALUE]     Leggi/modifica percorso e limiti download",
        "parallel_episodes 1-8; connections_per_file 1-16;",
        "connections_per_host 1-16; total_connections 1-24.",
        "Il cap host/totale piu' basso prevale sempre.",
        "download [URL]          Scarica esplicitamente i mancanti dalla cache",
        "download --diagnostic URL --episode NUMBER",
        "                          Misura un solo episodio di una fonte salvata; stampa",
        "                          solo tempi, limiti, contatori, status HTTP e modalita'",
        "                          Range/sequenziale (mai URL, titoli, cookie o media).",
        "                          Un episodio gia' presente non viene riscaricato.",
        "plan METADATA.json DIR  Piano offline senza creare cartelle",
        "scrape FILE.html URL    Parser AnimeWorld offline",
        "providers [URL]         Registry multi-sito e normalizzazione",
        "update status|check|download",
        "  update install --confirm",
        "  update restore --confirm",
        "exit                    Esci",
        "Gli aggiornamenti delegano al helper installato. Default DB: local Kel-Do user data (use --db for an "
        "explicit database).",
    };
    static constexpr std::string_view kTail[] = {
        "+  library-fixture DB DIR  Importa/rilegge la fixture sintetica in un DB esplicito",
        "+  library-import FIXTURE DB DIR",
        "+                          Importa/rilegge una fixture JSON locale in un DB esplicito",
        "+  library-open DB DIR     Riapre la fixture sintetica gia' importata",
    };
    std::string out;
    for (size_t i = 0; i < std::size(kLines); ++i) {
      // Line feeds go between lines and not after the last one, so the finished guide has no
      // closing line feed.
      if (i) out += '\n';
      out += kLines[i];
    }
    out += '\n';
    for (size_t i = 0; i < std::size(kTail); ++i) {
      if (i) out += '\n';
      out += kTail[i];
    }
    return out;
  }();
  return text;
}

}  // namespace keldo::cli
