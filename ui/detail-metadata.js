// The editorial side of the detail: linking an AniList record (search and choose, or the one the source
// declares) or the MyAnimeList record the source declares, the user's own title, description and cover, the
// Italian synopsis looked up for the series on screen with its credit line, and the background refresh of title
// variants. The program makes every outside lookup; the page asks, shows the outcome and reads the detail again.
"use strict";

// The hosts the synopsis credit may name and link to.
const SYNOPSIS_ARTICLE_HOST = "it.wikipedia.org";
const SYNOPSIS_LICENSE_HOST = "creativecommons.org";
const SYNOPSIS_LICENSE_PATHS = ["/licenses/by-sa/4.0/deed.it", "/licenses/by-sa/4.0/"];
const SYNOPSIS_LICENSE_NAME = "Creative Commons Attribution-Share Alike 4.0";
const CUSTOM_COVER_LIMIT = 786432;

let synopsisQueue = Promise.resolve();
let synopsisGeneration = 0;
let synopsisTransient = null;
let synopsisCreditKey = null;
const titleVariantAttempts = new Set();
const titleVariantQueue = [];
let titleVariantWorker = false;
let titlePresentationRevision = 0;

/* Markup of the two dialogs */

function buildMetadataDialogs() {
  const anilist = $("anilist-dialog");
  anilist.replaceChildren(h("form", { id: "anilist-form", method: "dialog", novalidate: true },
    h("p", { class: "eyebrow", text: "Arricchimento facoltativo" }),
    h("h2", { id: "anilist-title", text: "Trova su AniList" }),
    h("p", { text: "Invia ad AniList solo il testo o l’ID che scegli e il tuo indirizzo IP. Non invia cartelle, progressi o log." }),
    h("label", { for: "anilist-query", text: "Titolo, ID o link AniList" }),
    h("input", { id: "anilist-query", type: "text", maxlength: "160", autocomplete: "off" }),
    h("div", { id: "anilist-results", class: "anilist-results" }),
    h("p", { id: "anilist-status", class: "status", role: "status", "aria-live": "polite" }),
    h("div", { class: "dialog-actions" },
      h("button", { type: "button", id: "anilist-close", class: "ghost", text: "Annulla" }),
      h("button", { type: "submit", id: "anilist-submit", class: "button", text: "Cerca" }))));
  const custom = $("custom-dialog");
  custom.replaceChildren(h("form", { id: "custom-form", method: "dialog", novalidate: true },
    h("p", { class: "eyebrow", text: "Scheda personale" }),
    h("h2", { id: "custom-dialog-title", text: "Personalizza" }),
    h("p", { text: "Questi campi restano locali e prevalgono su MyAnimeList, AniList e fonte." }),
    h("label", { for: "custom-title", text: "Titolo" }),
    h("input", { id: "custom-title", type: "text", maxlength: "300" }),
    h("label", { for: "custom-description", text: "Descrizione" }),
    h("textarea", { id: "custom-description", rows: "5", maxlength: "8000" }),
    h("label", { for: "custom-cover", text: "Copertina personale" }),
    h("input", { id: "custom-cover", type: "file", accept: "image/jpeg,image/png,image/webp,image/gif",
      "aria-describedby": "custom-cover-help" }),
    h("p", { id: "custom-cover-help", class: "help",
      text: "L’immagine scelta viene copiata nella cache Kel-Do; il suo percorso non viene inviato." }),
    h("p", { id: "custom-status", class: "status", role: "status", "aria-live": "polite" }),
    h("div", { class: "dialog-actions" },
      h("button", { type: "button", id: "custom-close", class: "ghost", text: "Annulla" }),
      h("button", { type: "submit", id: "custom-submit", class: "button", text: "Salva personalizzazione" }))));
}

function dialogStatus(id, text, kind = "") {
  const line = $(id);
  line.textContent = text || "";
  line.className = kind ? `status ${kind}` : "status";
}

// After a confirmed write the re-read may still fail: the write keeps its success and the detail says it is
// not up to date, rather than calling the write failed.
async function reloadAfterWrite(message, kind, successToast) {
  let reread = true;
  try {
    await reloadDetail(message, kind);
  } catch {
    reread = false;
  }
  toast(successToast);
  if (!reread && state.view === "detail") {
    notice("batch-detail-feedback", "La scheda non è stata aggiornata. Riaprila o riprova la lettura.", "error");
  }
}

/* AniList */

async function openAniList() {
  if (state.mode === "example") return;
  dialogStatus("anilist-status", "");
  $("anilist-results").replaceChildren();
  await showModalWithSurfaceHidden($("anilist-dialog"), null, "Impossibile aprire la ricerca AniList. Riprova.");
}

async function searchAniList() {
  const query = $("anilist-query").value.trim();
  if (query === "") {
    dialogStatus("anilist-status", "Inserisci un titolo, un ID o un link AniList.", "error");
    return;
  }
  const record = state.detail;
  if (!record) return;
  const submit = $("anilist-submit");
  submit.disabled = true;
  dialogStatus("anilist-status", "Cerco candidati…");
  try {
    const reply = await bridge.invoke("library_anilist_search", { url: record.url, input: query });
    renderAniListCandidates(reply && Array.isArray(reply.candidates) ? reply.candidates : []);
    dialogStatus("anilist-status", "Scegli esplicitamente la scheda corretta.", "ok");
  } catch (error) {
    dialogStatus("anilist-status", failureText(error, "Ricerca AniList non disponibile."), "error");
  } finally {
    submit.disabled = false;
  }
}

function renderAniListCandidates(candidates) {
  const list = $("anilist-results");
  if (candidates.length === 0) {
    list.replaceChildren(h("p", { text: "Nessun candidato trovato." }));
    return;
  }
  list.replaceChildren(...candidates.map((candidate) => {
    const cover = candidate.cover_data_url ? h("img", { class: "cover", src: candidate.cover_data_url, alt: "" })
      : h("span", { class: "cover", "aria-hidden": "true", text: "—" });
    const facts = [candidate.year, candidate.format,
      candidate.episodes !== null && candidate.episodes !== undefined && candidate.episodes !== ""
        ? counted(candidate.episodes, "episodio", "episodi") : null]
      .filter((part) => part !== null && part !== undefined && part !== "").join(" · ");
    const use = h("button", { type: "button", class: "ghost slim", text: "Usa questa scheda" });
    use.addEventListener("click", () => associateAniList(candidate.id));
    return h("div", { class: "record-row anilist-candidate" }, cover,
      h("div", {}, h("strong", { text: candidate.title ?? "" }), facts ? h("p", { class: "status", text: facts }) : null),
      use);
  }));
}

async function associateAniList(id) {
  const record = state.detail;
  if (!record) return;
  dialogStatus("anilist-status", "Collego la scheda scelta…");
  let reply;
  try {
    reply = await bridge.invoke("library_anilist_associate", { url: record.url, id });
  } catch (error) {
    dialogStatus("anilist-status", failureText(error, "Associazione AniList non riuscita."), "error");
    return;
  }
  $("anilist-dialog").close();
  await reloadAfterWrite(reply && reply.message, "", "Scheda AniList collegata.");
}

async function completeCatalogue(kind, button) {
  const record = state.detail;
  if (!record || state.mode === "example") return;
  const anilist = kind === "anilist";
  const former = button.textContent;
  button.disabled = true;
  button.textContent = "Completo…";
  try {
    let reply;
    try {
      reply = await bridge.invoke(anilist ? "library_anilist_complete" : "library_myanimelist_complete", { url: record.url });
    } catch (error) {
      notice("detail-feedback", failureText(error, anilist ? "Arricchimento AniList non disponibile."
        : "Arricchimento MyAnimeList non disponibile."), "error");
      return;
    }
    button.disabled = false;
    button.textContent = former;
    await reloadAfterWrite(reply && reply.message, "", anilist ? "Scheda AniList collegata." : "Scheda MyAnimeList collegata.");
  } finally {
    button.disabled = false;
    if (button.textContent === "Completo…") button.textContent = former;
  }
}

/* The user's own title, description and cover */

async function openCustom() {
  if (state.mode === "example" || !state.detail) return;
  const editorial = state.detail.editorial || {};
  $("custom-title").value = editorial.custom_title ?? "";
  $("custom-description").value = editorial.custom_description ?? "";
  $("custom-cover").value = "";
  dialogStatus("custom-status", "");
  await showModalWithSurfaceHidden($("custom-dialog"), null, "Impossibile aprire la personalizzazione. Riprova.");
}

function selectedCover() {
  const file = $("custom-cover").files && $("custom-cover").files[0];
  if (!file) return Promise.resolve(null);
  if (file.size > CUSTOM_COVER_LIMIT) return Promise.reject(new Error("La copertina selezionata supera 768 KiB."));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error("La copertina non è leggibile."));
    reader.onload = () => {
      const text = typeof reader.result === "string" ? reader.result : "";
      const comma = text.indexOf(",");
      if (comma < 0) reject(new Error("La copertina non è leggibile."));
      else resolve({ mime: file.type, dataBase64: text.slice(comma + 1) });
    };
    reader.readAsDataURL(file);
  });
}

async function saveCustom() {
  const record = state.detail;
  if (!record) return;
  const submit = $("custom-submit");
  submit.disabled = true;
  dialogStatus("custom-status", "Salvo personalizzazione…");
  try {
    const cover = await selectedCover();
    await bridge.invoke("library_save_custom", { url: record.url,
      input: { title: $("custom-title").value, description: $("custom-description").value, cover } });
  } catch (error) {
    dialogStatus("custom-status", failureText(error, "Personalizzazione non salvata."), "error");
    submit.disabled = false;
    return;
  }
  submit.disabled = false;
  $("custom-dialog").close();
  await reloadAfterWrite("Personalizzazione salvata.", "", "Scheda personalizzata.");
}

async function clearCustom() {
  const record = state.detail;
  if (!record || state.mode === "example") return;
  const confirmed = await ask("Rimuovere la personalizzazione?", "Titolo, descrizione e copertina personali saranno "
    + "rimossi. Tornerai ai dati disponibili senza toccare fonte, episodi o progressi.", "Rimuovi personalizzazione");
  if (!confirmed) return;
  try {
    await bridge.invoke("library_clear_custom", { url: record.url });
  } catch {
    notice("detail-feedback", "Impossibile rimuovere la personalizzazione. Consulta l’assistenza locale.", "error");
    return;
  }
  await reloadAfterWrite("Personalizzazione rimossa.", "", "Dati disponibili ripristinati.");
}

/* Synopsis */

function clearSynopsisScope() {
  synopsisGeneration += 1;
  synopsisTransient = null;
  if (state.mode !== "regular") return;
  synopsisQueue = synopsisQueue.then(() => bridge.invoke("library_set_synopsis_scope", { url: null })).catch(() => {});
}

function scheduleSynopsis(record) {
  const sequence = ++synopsisGeneration;
  synopsisTransient = null;
  const url = record.url;
  const alive = () => sequence === synopsisGeneration && state.mode === "regular" && detailShownFor(url);
  synopsisQueue = synopsisQueue.then(async () => {
    if (!alive()) return;
    let token;
    try {
      token = await bridge.invoke("library_set_synopsis_scope", { url });
    } catch {
      if (alive()) {
        synopsisTransient = { url, status: "error" };
        renderSynopsisOfShown();
      }
      return;
    }
    const synopsis = record.editorial && record.editorial.italian_synopsis;
    if (!alive() || !synopsis || synopsis.status !== "not_searched") return;
    // Outside the queue, so that the next scope change is not held up by the lookup.
    lookupSynopsis(url, token, alive);
  }).catch(() => {});
}

async function lookupSynopsis(url, token, alive) {
  synopsisTransient = { url, status: "pending" };
  renderSynopsisOfShown();
  let status;
  try {
    status = await bridge.invoke("library_refresh_italian_synopsis", { url, token });
  } catch {
    status = "error";
  }
  if (!alive()) return;
  if (status === "saved" || status === "cached" || status === "cancelled") {
    try {
      const record = await bridge.invoke("library_detail", { url });
      if (!alive() || !record) return;
      state.detail = record;
      synopsisTransient = null;
      renderSynopsisOfShown();
    } catch {
      if (!alive()) return;
      synopsisTransient = { url, status: "error" };
      renderSynopsisOfShown();
    }
    return;
  }
  synopsisTransient = { url, status };
  renderSynopsisOfShown();
}

function renderSynopsisOfShown() {
  if (state.detail) renderSynopsis(state.detail.editorial || {});
}

function parsedUrl(text) {
  try {
    return typeof text === "string" ? new URL(text) : null;
  } catch {
    return null;
  }
}

function plainHttps(url, host) {
  return url.protocol === "https:" && url.hostname === host && url.username === "" && url.password === ""
    && url.port === "" && url.search === "" && url.hash === "";
}

function articleTitle(article) {
  try {
    return decodeURIComponent(article.pathname.slice(6));
  } catch {
    return null;
  }
}

function validRevision(revision) {
  return Number.isSafeInteger(revision) && revision > 0;
}

function safeSynopsisExcerpt(excerpt) {
  if (!excerpt || typeof excerpt !== "object") return false;
  const article = parsedUrl(excerpt.article);
  const license = parsedUrl(excerpt.license_url);
  if (!article || !license) return false;
  const title = article.pathname.startsWith("/wiki/") ? articleTitle(article) : null;
  if (!title || /[\u0000-\u001f\u007f]/.test(title)) return false;
  if (!plainHttps(article, SYNOPSIS_ARTICLE_HOST) || !article.pathname.startsWith("/wiki/")) return false;
  if (!plainHttps(license, SYNOPSIS_LICENSE_HOST) || !SYNOPSIS_LICENSE_PATHS.includes(license.pathname)) return false;
  if (excerpt.license_name !== SYNOPSIS_LICENSE_NAME) return false;
  if (!validRevision(excerpt.revision)) return false;
  return typeof excerpt.text === "string" && excerpt.text.trim() !== "";
}

function creditLink(href, text) {
  return h("a", { href, target: "_blank", rel: "noopener noreferrer", text });
}

function renderSynopsisCredit(excerpt) {
  const credit = $("synopsis-credit");
  const article = excerpt && parsedUrl(excerpt.article);
  const license = excerpt && parsedUrl(excerpt.license_url);
  const shown = !!article && !!license && article.protocol === "https:" && article.hostname === SYNOPSIS_ARTICLE_HOST
    && article.pathname.startsWith("/wiki/") && license.protocol === "https:" && license.hostname === SYNOPSIS_LICENSE_HOST
    && license.pathname.startsWith("/licenses/by-sa/4.0/") && validRevision(excerpt.revision);
  const key = shown ? JSON.stringify([excerpt.article, excerpt.license_url, excerpt.revision, excerpt.license_name]) : null;
  if (!key) {
    credit.hidden = true;
    credit.replaceChildren();
    synopsisCreditKey = null;
    return;
  }
  credit.hidden = false;
  if (key === synopsisCreditKey) return;
  synopsisCreditKey = key;
  const revision = new URL(`https://${SYNOPSIS_ARTICLE_HOST}/w/index.php`);
  revision.searchParams.set("oldid", String(excerpt.revision));
  const title = (articleTitle(article) || "").replace(/_/g, " ");
  credit.replaceChildren("Fonte: ", creditLink(article.href, title), " · ",
    creditLink(revision.href, "Revisione consultata"), " · ", creditLink(license.href, String(excerpt.license_name)),
    ". Estratto della sezione Trama, con paragrafi omessi e formattazione adattata. Può contenere anticipazioni.");
}

function renderSynopsis(editorial) {
  const synopsis = editorial.italian_synopsis || null;
  const custom = editorial.description_origin === "custom";
  const excerpt = !custom && synopsis && synopsis.status === "available" && safeSynopsisExcerpt(synopsis.excerpt)
    ? synopsis.excerpt : null;
  const text = custom ? editorial.custom_description ?? editorial.description ?? ""
    : excerpt ? excerpt.text : editorial.description ?? "";
  $("detail-description").textContent = text || "";
  let origin = "";
  if (custom) origin = "Testo personalizzato.";
  else if (excerpt) origin = "Da Wikipedia in italiano · sezione Trama.";
  else if (text) {
    const catalogue = editorial.selected_catalog === "my_anime_list" ? "MyAnimeList"
      : editorial.selected_catalog === "ani_list" ? "AniList" : "catalogo";
    origin = `Da ${catalogue} · lingua non verificata.`;
  }
  $("synopsis-origin").textContent = origin;
  renderSynopsisCredit(excerpt);
  let line = "";
  if (!custom) {
    const transient = synopsisTransient && state.detail && synopsisTransient.url === state.detail.url
      ? synopsisTransient.status : null;
    const shownText = typeof text === "string" && text.trim() !== "";
    const status = synopsis ? synopsis.status : null;
    if (transient === "pending") line = "Cerco una sinossi in italiano…";
    else if (transient === "error") {
      line = "Non è stato possibile cercare la sinossi in italiano." + (shownText ? " Il testo già disponibile resta visibile." : "");
    } else if (status === "disabled") line = "La ricerca online è disattivata.";
    else if (status === "absent") {
      line = shownText ? "Sinossi italiana non disponibile; mostriamo il testo del catalogo."
        : "Sinossi italiana non disponibile. Nessun altro testo disponibile.";
    } else if (status === "identity_unavailable") line = "Sinossi italiana non disponibile: associazione non verificata.";
    else if (!shownText && !excerpt) line = "Nessuna sinossi salvata.";
  }
  $("synopsis-state").textContent = line;
}

/* Title variants */

function scheduleTitleVariants(items) {
  if (state.mode !== "regular") return;
  for (const item of items || []) {
    if (!item.title_variants_pending) continue;
    const acquisition = item.acquisition || {};
    const references = acquisition.references || {};
    const anilist = references.anilist && references.anilist.id !== undefined ? references.anilist.id : "";
    const key = `${item.url}\n${anilist ?? ""}\n${acquisition.checked_at ?? ""}`;
    if (titleVariantAttempts.has(key)) continue;
    titleVariantAttempts.add(key);
    titleVariantQueue.push(item.url);
  }
  if (!titleVariantWorker && titleVariantQueue.length) runTitleVariants();
}

async function runTitleVariants() {
  titleVariantWorker = true;
  try {
    while (titleVariantQueue.length) {
      const url = titleVariantQueue.shift();
      try {
        const changed = await bridge.invoke("library_refresh_title_variants", { url });
        if (changed) refreshTitlePresentation();
      } catch {
        // The local title stays; the lookup is tried again after a settings save or a restart.
      }
    }
  } finally {
    titleVariantWorker = false;
  }
}

async function refreshTitlePresentation() {
  const revision = ++titlePresentationRevision;
  try {
    await load();
    const shown = state.detail;
    if (!shown || state.mode !== "regular") return;
    const record = await bridge.invoke("library_detail", { url: shown.url });
    if (revision !== titlePresentationRevision || state.detail !== shown || state.mode !== "regular" || !record) return;
    state.detail = record;
    if (state.view === "detail") renderDetail();
  } catch {
    // The shown title stays.
  }
}

function forgetTitleVariantAttempts({ emptyQueue = false } = {}) {
  titleVariantAttempts.clear();
  if (emptyQueue) titleVariantQueue.length = 0;
}

/* Wiring */

buildMetadataDialogs();
document.addEventListener("DOMContentLoaded", () => {
  $("search-anilist").addEventListener("click", () => openAniList());
  $("anilist-close").addEventListener("click", () => $("anilist-dialog").close());
  $("anilist-form").addEventListener("submit", (event) => {
    event.preventDefault();
    searchAniList();
  });
  $("complete-anilist").addEventListener("click", (event) => completeCatalogue("anilist", event.currentTarget));
  $("complete-myanimelist").addEventListener("click", (event) => completeCatalogue("myanimelist", event.currentTarget));
  $("edit-custom").addEventListener("click", () => openCustom());
  $("custom-close").addEventListener("click", () => $("custom-dialog").close());
  $("custom-form").addEventListener("submit", (event) => {
    event.preventDefault();
    saveCustom();
  });
  $("clear-custom").addEventListener("click", () => clearCustom());
});

window.__kelDoScheduleSynopsis = scheduleSynopsis;
window.__kelDoClearSynopsisScope = clearSynopsisScope;
window.__kelDoRenderSynopsis = renderSynopsis;
window.__kelDoScheduleTitleVariants = scheduleTitleVariants;
window.__kelDoForgetTitleVariantAttempts = forgetTitleVariantAttempts;
window.__kelDoRefreshTitlePresentation = refreshTitlePresentation;
window.__kelDoOpenCustom = openCustom;
