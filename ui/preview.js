// The preview backend: what the page talks to when it is opened without the program (design previews and
// rendering checks). Everything lives in page memory; nothing touches the network, the disk or a download.
"use strict";

const PREVIEW_UNSUPPORTED = "Anteprima locale: acquisizione AnimeWorld non eseguita.";

const PREVIEW_EXAMPLES = [
  {
    url: "offline://kel-do/example/linea-porto", title: "La linea del porto", status: "in corso", language: "sub ita",
    episodes: [
      { episode_number: "01", episode_key: "01", title: "Taccuino 01", local_state: "present" },
      { episode_number: "4.5", episode_key: "4.5", title: "Intervallo 4.5", local_state: "unverifiable" },
      { episode_number: "05", episode_key: "05", title: "Taccuino 05", local_state: "absent" },
    ],
  },
  {
    url: "offline://kel-do/example/stagione-carta", title: "Stagione di carta", status: "finito", language: "ita",
    episodes: [
      { episode_number: "01", episode_key: "01", title: "Lato A", local_state: "present" },
      { episode_number: "02", episode_key: "02", title: "Lato B", local_state: "present" },
    ],
  },
];

function mock() {
  const items = [];
  const settings = {
    saved_library_path: null,
    suggested_library_path: "/Archivio video/Kel-Do",
    preferences: { automatic_intro_skip: false, automatic_next_episode: false, external_metadata_lookup: false },
    download_notifications_enabled: true,
    myanimelist_default_enabled: true,
    title_preference: "current",
    download_settings: { max_parallel_episodes: 3, max_connections_per_file: 4, max_connections_per_host: 8,
      max_total_connections: 12 },
  };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const fail = (text) => Promise.reject(text);
  const find = (url) => items.find((item) => item.url === url);

  // The display title follows the program's title rules; the note says which rule chose it.
  function effectiveTitle(item) {
    if (item.custom_title) return { title: item.custom_title, note: "Titolo personalizzato: prevale sulla preferenza." };
    const preference = settings.title_preference;
    const current = item.catalogue ? item.catalogue.title : item.source_title;
    if (preference === "source") {
      return item.source_title
        ? { title: item.source_title, note: "Mostrato il titolo della fonte." }
        : { title: current ?? null, note: "Titolo della fonte non disponibile: mostrato il titolo attuale." };
    }
    if (preference === "romaji" || preference === "native") {
      const variant = item.catalogue && item.catalogue[preference];
      if (variant) {
        return { title: variant, note: preference === "romaji" ? "Mostrato il titolo giapponese traslitterato."
          : "Mostrato il titolo giapponese originale." };
      }
      return { title: current ?? null, note: "Variante non disponibile: mostrato il titolo attuale." };
    }
    return { title: current ?? null, note: null };
  }

  function itemRecord(item) {
    return {
      url: item.url, title: effectiveTitle(item).title, status: item.status ?? null, language: item.language ?? null,
      language_evidence: item.language_evidence ?? "unknown", episode_count: item.episode_count ?? null,
      viewing_summary: null, last_updated: item.last_updated ?? null, acquisition: copy(item.acquisition),
      poster_data_url: null, title_variants_pending: false,
    };
  }

  function exampleItem(example) {
    return {
      url: example.url, title: example.title, status: example.status, language: example.language,
      language_evidence: "observed", episode_count: example.episodes.length, viewing_summary: null,
      last_updated: "Archivio di esempio",
      acquisition: { phase: "ready", message: "Scheda di esempio disponibile.", checked_at: "Archivio di esempio",
        poster_mime: null, references: [] },
      poster_data_url: null, title_variants_pending: false,
    };
  }

  function exampleDetail(example) {
    return {
      ...exampleItem(example), verification: "available", description: null,
      episodes: example.episodes.map((episode) => ({ ...episode })),
    };
  }

  function unsupported(message = PREVIEW_UNSUPPORTED) {
    return { phase: "unsupported", message, checked_at: "Archivio di esempio", poster_mime: null, references: [] };
  }

  function validAddress(text) {
    try {
      const url = new URL(text);
      return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
    } catch {
      return false;
    }
  }

  // The account fixture of the settings view: one reading per preview, one proposal at most.
  let fixture = { revision: 0, token: null, state: "none" };
  function fixturePreview(scenario) {
    fixture = { revision: fixture.revision + 1, token: `anteprima-${fixture.revision + 1}`, state: "ready", scenario };
    const mapping = { complete: true, verifiedOneToOne: true, localEpisodeNumbers: [1, 2, 3],
      remoteEpisodeNumbers: [1, 2, 3] };
    return {
      revision: String(fixture.revision),
      simulation: "Simulazione fixture: nessun account collegato, nessun dato reale.",
      providers: [
        { provider: "my_anime_list", seriesTitle: "La linea del porto", localSourceUrl: PREVIEW_EXAMPLES[0].url,
          remoteId: "1001", mapping, localCount: 3, remoteCount: 2,
          plan: { provider: "my_anime_list", remote_id: "1001", direction: "upload", source_value: 3,
            effect: { kind: "upload_prefix", from: 2, to: 3 }, reason: "local_ahead" },
          proposal: { token: fixture.token }, state: "ready",
          message: "Proposta fixture pronta: conferma soltanto questa azione MyAnimeList." },
        { provider: "ani_list", seriesTitle: "La linea del porto", localSourceUrl: PREVIEW_EXAMPLES[0].url,
          remoteId: "2002", mapping, localCount: 3, remoteCount: null, plan: null, proposal: null,
          state: "read_failed",
          message: "Lettura fixture AniList non disponibile: l’esito MyAnimeList resta utilizzabile." },
      ],
    };
  }
  function fixtureCheck(request) {
    if (fixture.state !== "ready" || !fixture.token) {
      return "Nessuna proposta fixture attiva: richiedi una nuova preview.";
    }
    if (!request || String(request.revision) !== String(fixture.revision) || request.token !== fixture.token) {
      return "La proposta fixture non corrisponde alla preview visualizzata o gli input sono cambiati. Richiedi una nuova preview.";
    }
    return null;
  }

  const commands = {
    startup_info: () => ({ version: "0.6.41", configuration_version: "0.6.41" }),
    startup_ready: () => null,
    windows_autostart_status: () => "unknown",
    windows_autostart_set: () => fail("Anteprima: non disponibile"),
    library_snapshot: () => ({
      items: items.map(itemRecord), watchlist: null, manual_watch_missing_sources: [], storage_state: "ready",
    }),
    preview_example_snapshot: () => ({ items: PREVIEW_EXAMPLES.map(exampleItem), storage_state: "ready" }),
    preview_example_detail: ({ url }) => {
      const example = PREVIEW_EXAMPLES.find((entry) => entry.url === url);
      return example ? exampleDetail(example) : null;
    },
    library_add: ({ rawUrls }) => {
      const pieces = String(rawUrls ?? "").split(/[,;\r\n]/).map((piece) => piece.trim()).filter(Boolean);
      const seen = new Set();
      const answer = { added: 0, duplicates: 0, invalid: 0, acquisitions: [], entries: [] };
      pieces.forEach((url, index) => {
        let outcome = "added";
        if (!validAddress(url)) outcome = "invalid";
        else if (seen.has(url) || find(url)) outcome = "already_present";
        seen.add(url);
        let acquisition = null;
        if (outcome === "added") {
          const item = { url, acquisition: unsupported() };
          items.push(item);
          acquisition = copy(item.acquisition);
          answer.acquisitions.push({ url, status: copy(item.acquisition) });
          answer.added += 1;
        } else if (outcome === "invalid") {
          answer.invalid += 1;
        } else {
          answer.duplicates += 1;
        }
        answer.entries.push({ index, url, outcome, acquisition });
      });
      return answer;
    },
    library_refresh: ({ url }) => {
      const item = find(url);
      if (!item) return fail("missing");
      item.acquisition = unsupported();
      return { url, status: copy(item.acquisition) };
    },
    library_refresh_all: () => ({
      entries: items.map((item) => {
        item.acquisition = unsupported("Anteprima locale: aggiornamento non eseguito.");
        return { url: item.url, acquisition: { url: item.url, status: copy(item.acquisition) }, error: null };
      }),
    }),
    library_remove: ({ url }) => {
      const index = items.findIndex((item) => item.url === url);
      if (index >= 0) items.splice(index, 1);
      return { removed: index >= 0 };
    },
    library_detail: ({ url }) => {
      const item = find(url);
      if (!item) return null;
      const title = effectiveTitle(item);
      return { ...itemRecord(item), title_note: title.note, description: item.custom_description ?? null,
        verification: "metadata_unavailable", episodes: [] };
    },
    library_download_reserve: ({ bytes }) => (bytes === null || bytes === undefined ? "2147483648" : String(bytes)),
    library_download_status: () => null,
    library_scan_status: () => null,
    library_download_cancel: () => null,
    library_scan_cancel: () => null,
    library_download_start: ({ requestId, episodeKey }) => ({
      jobId: requestId ?? null, targetEpisode: episodeKey ?? null, running: false, cancelRequested: false,
      message: "Anteprima: download non eseguito.", retryable: false, needsVerification: false, shared: false,
      detailsCompacted: false, terminalResult: "completed", replayed: false, episodes: [],
      summary: { phase: "completed", downloaded_bytes: 0, total_bytes: 0 },
    }),
    library_scan_start: () => ({
      running: false, cancelRequested: false, directoriesRead: 0, seriesFound: 0,
      message: "Anteprima: nessuna scansione eseguita.", result: { series: [] },
    }),
    library_settings: () => copy(settings),
    library_save_settings: ({ input }) => {
      const given = input ?? {};
      if ("libraryPath" in given) settings.saved_library_path = given.libraryPath ? String(given.libraryPath) : null;
      if (typeof given.downloadNotificationsEnabled === "boolean") {
        settings.download_notifications_enabled = given.downloadNotificationsEnabled;
      }
      if (given.preferences) Object.assign(settings.preferences, given.preferences);
      if (typeof given.myanimelistDefaultEnabled === "boolean") {
        settings.myanimelist_default_enabled = given.myanimelistDefaultEnabled;
      }
      if (given.titlePreference) settings.title_preference = given.titlePreference;
      if (given.downloadSettings) Object.assign(settings.download_settings, given.downloadSettings);
      return copy(settings);
    },
    library_anilist_search: () => {
      if (!settings.preferences.external_metadata_lookup) return fail("disabled");
      return { candidates: [{ id: 1, title: "Candidato di anteprima", year: 2026, format: "TV", episodes: 12,
        cover_data_url: null, cover_notice: null }] };
    },
    library_anilist_associate: ({ url }) => link(url, "Anteprima: scheda collegata senza rete."),
    library_anilist_complete: ({ url }) => link(url, "Anteprima: scheda collegata senza rete."),
    library_myanimelist_complete: ({ url }) => link(url, "Anteprima: scheda MyAnimeList collegata senza rete."),
    library_save_custom: ({ url, input }) => {
      const item = find(url);
      if (!item) return fail("missing");
      item.custom_title = input && input.title ? String(input.title) : null;
      item.custom_description = input && input.description ? String(input.description) : null;
      return null;
    },
    library_clear_custom: ({ url }) => {
      const item = find(url);
      if (item) {
        item.custom_title = null;
        item.custom_description = null;
      }
      return null;
    },
    account_sync_fixture_preview: ({ request }) => fixturePreview(request && request.scenario),
    account_sync_fixture_confirm: ({ request }) => {
      const refusal = fixtureCheck(request);
      if (refusal) return fail(refusal);
      fixture.token = null;
      if (fixture.scenario === "ambiguous_timeout") {
        fixture.state = "ambiguous";
        return { provider: "my_anime_list", state: "ambiguous_needs_reread",
          message: "Esito fixture ambiguo/timeout. Rileggi la preview prima di qualsiasi nuovo tentativo." };
      }
      fixture.state = "confirmed";
      return { provider: "my_anime_list", state: "confirmed",
        message: "Conferma fixture MyAnimeList completata. Nessun account reale è stato contattato." };
    },
    account_sync_fixture_cancel: ({ request }) => {
      const refusal = fixtureCheck(request);
      if (refusal) return fail(refusal);
      fixture = { ...fixture, token: null, state: "cancelled" };
      return { provider: "my_anime_list",
        message: "Proposta fixture annullata: cache, registro manuale e dati remoti restano invariati." };
    },
    update_status: () => ({ protocol: 1, phase: "idle", channel_configured: false, transaction_id: null, version: null,
      notes: null, downloaded_bytes: null, total_bytes: null, message: "Nessuna verifica eseguita in questa anteprima." }),
  };

  function link(url, message) {
    const item = find(url);
    if (!item) return fail("missing");
    item.catalogue = { title: item.source_title ?? "Scheda di anteprima", romaji: null, native: null };
    return { selection: copy(item.catalogue), message };
  }

  return {
    preview: true,
    invoke(name, args = {}) {
      const command = Object.prototype.hasOwnProperty.call(commands, name) ? commands[name] : null;
      if (!command) return Promise.reject("Comando anteprima non disponibile");
      try {
        return Promise.resolve(command(args ?? {}));
      } catch (error) {
        return Promise.reject(String(error && error.message ? error.message : error));
      }
    },
  };
}
