// Browser tests of the web page: the system Chromium, driven by playwright-core,
// against `vesk server` on a freshly scanned fixture workspace. Only loopback is
// reachable from the browser; everything else is refused, as on a machine
// without network. Screenshots of every view go to the artifact folder.
//
// Environment: VESK_BIN (the vesk binary), VESK_PLAYWRIGHT (the playwright-core
// folder), VESK_BROWSER_ARTIFACTS (where screenshots go), VESK_CHROMIUM
// (default /usr/bin/chromium). Exits 77 (skipped) when the browser or
// playwright-core is missing: scripts/setup.sh installs both.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const vesk = process.env.VESK_BIN;
const playwrightDir = process.env.VESK_PLAYWRIGHT;
const chromiumPath = process.env.VESK_CHROMIUM || "/usr/bin/chromium";
const artifacts = process.env.VESK_BROWSER_ARTIFACTS || path.join(os.tmpdir(), "vesk-browser-artifacts");
if (!vesk || !fs.existsSync(vesk)) {
  console.error("VESK_BIN must name the built vesk binary");
  process.exit(1);
}
if (!fs.existsSync(chromiumPath) || !playwrightDir || !fs.existsSync(path.join(playwrightDir, "package.json"))) {
  console.error(`browser tests skipped: need ${chromiumPath} and playwright-core (run scripts/setup.sh)`);
  process.exit(77);
}
const { chromium } = createRequire(path.join(playwrightDir, "package.json"))("./index.js");

const MERMAID = "https://cdn.jsdelivr.net/npm/mermaid@11.16.0/dist/mermaid.esm.min.mjs";
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkaPhfDwAEhAGAhKmMIQAAAABJRU5ErkJggg==", "base64");

let home;
let server;
let base;
let browser;

function run(args) {
  const res = spawnSync(vesk, args, { env: home.env, encoding: "utf8" });
  assert.equal(res.status, 0, `vesk ${args.join(" ")}\n${res.stdout}\n${res.stderr}`);
  return res.stdout;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer() {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const child = spawn(vesk, ["server", "--port", String(port)], { env: home.env, stdio: ["ignore", "pipe", "pipe"] });
    let err = "";
    const up = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 20000);
      const watch = (d) => {
        err += d;
        if (err.includes("listening on")) { clearTimeout(timer); resolve(true); }
      };
      child.stdout.on("data", watch);
      child.stderr.on("data", watch);
      child.once("exit", () => { clearTimeout(timer); resolve(false); });
    });
    child.stdout.resume();
    child.stderr.resume();
    if (up) return { child, port };
    child.kill("SIGTERM");
    if (!/in use|bind/i.test(err)) throw new Error("vesk server did not start:\n" + err);
  }
  throw new Error("vesk server found no free port");
}

// Calls the run endpoint from the test itself, to compare the page with it.
async function api(command, args = [], options = {}) {
  const res = await fetch(base + "/api/run", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ command, args, options, global: { "no-color": true } }),
  });
  return res.json();
}

before(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vesk-web-"));
  home = { root, env: { ...process.env, XDG_CONFIG_HOME: `${root}/config`, XDG_STATE_HOME: `${root}/state`, XDG_DATA_HOME: `${root}/data`, NO_COLOR: "1" } };
  const docs = path.join(root, "docs");
  fs.mkdirSync(path.join(docs, "notes"), { recursive: true });
  fs.writeFileSync(path.join(docs, "notes", "alpha.md"), "# Alpha notes\n\nThe quick brown fox jumps over the lazy dog.\nSecond line about foxes.\n");
  fs.writeFileSync(path.join(docs, "beta.txt"), "plain text file about a fox and a hen\n");
  fs.writeFileSync(path.join(docs, "big.txt"), ("zebra stripes " + "z".repeat(85) + "\n").repeat(11000));
  const archive = path.join(root, "archive");
  fs.mkdirSync(archive);
  fs.writeFileSync(path.join(archive, "old.txt"), "an old note about owls\n");
  run(["project", "add", docs, "--name", "docs"]);
  run(["project", "add", archive, "--name", "archive", "--no-default-search"]);
  server = await startServer();
  base = `http://127.0.0.1:${server.port}`;
  fs.mkdirSync(artifacts, { recursive: true });
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
});

after(async () => {
  await browser?.close();
  if (server) {
    const exited = new Promise((resolve) => server.child.once("exit", resolve));
    server.child.kill("SIGTERM");
    await exited;
  }
  if (home) fs.rmSync(home.root, { recursive: true, force: true });
});

// A fresh browser context (own storage and cache) on the page at `url`.
// `calls` records every run-endpoint request body; `mock(command, answer)`
// answers one command from the test instead of the server, where `answer` is
// a function of the request (return undefined to let it through).
async function open(url, { width = 1280, height = 720 } = {}) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width, height } });
  await context.route((u) => u.protocol !== "http:" || u.hostname !== "127.0.0.1", (r) => r.abort("internetdisconnected"));
  const calls = [];
  const mocks = new Map();
  await context.route("**/api/run", async (r) => {
    const body = JSON.parse(r.request().postData() || "{}");
    calls.push(body);
    const answer = mocks.get(body.command)?.(body);
    if (answer === undefined) return r.continue();
    if (answer === "abort") return r.abort("connectionrefused");
    return r.fulfill(typeof answer === "object" && answer.status ? answer : { json: answer });
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (url) await page.goto(base + url);
  return {
    page, calls, errors,
    mock: (command, answer) => mocks.set(command, answer),
    count: (command) => calls.filter((c) => c.command === command).length,
    close: () => context.close(),
  };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const text = (page, selector) => page.locator(selector).innerText();
const ok = (data) => ({ success: true, exitCode: 0, durationMs: 420, data, stdout: "", stderr: "", error: null });
const pathOf = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
const docParam = (href) => new URL(href, "http://x").searchParams.get("doc");
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail("timed out waiting for " + what);
}

describe("routing", () => {
  test("a messy URL is read through the sanitisers and every URL written afterwards is canonical", async () => {
    const t = await open("/?q=%20x%20&mode=bogus&limit=0&display=bogus");
    try {
      await assert.doesNotReject(t.page.locator("#results").waitFor());
      assert.deepEqual(t.calls.find((c) => c.command.startsWith("search.")),
        { command: "search.hybrid", args: ["x"], options: { format: "json", limit: 20 }, global: { "no-color": true } });
      assert.equal(await t.page.locator("#res select[name=mode]").inputValue(), "hybrid");
      assert.equal(await t.page.locator("#res input[name=limit]").inputValue(), "20");
      assert.equal(await t.page.locator("#bar input[name=q]").inputValue(), "x");
      assert.equal(await t.page.getByRole("link", { name: "List" }).getAttribute("href"), "/?q=x");
      assert.equal(await t.page.getByRole("link", { name: "Preview" }).getAttribute("href"), "/?q=x&display=preview");
      assert.equal(await t.page.getByRole("link", { name: "List" }).getAttribute("aria-current"), "page");
    } finally { await t.close(); }
  });

  test("limit values are clamped and parsed like a leading integer", async () => {
    const t = await open();
    try {
      for (const [raw, limit] of [["600", 500], ["-5", 1], ["abc", 20], ["3.7", 3], ["0", 20], ["+7x", 7]]) {
        t.calls.length = 0;
        await t.page.goto(`${base}/?q=fox&mode=lexical&limit=${encodeURIComponent(raw)}`);
        await until(() => t.count("search.lexical") === 1, "the search");
        const search = t.calls.find((c) => c.command === "search.lexical");
        assert.equal(search.options.limit, limit, `limit=${raw}`);
        assert.equal(await t.page.locator("#res input[name=limit]").inputValue(), String(limit), `limit=${raw}`);
      }
    } finally { await t.close(); }
  });

  test("the URL picks the page, the current link and the title", async () => {
    const t = await open();
    try {
      for (const [url, section, current, title] of [
        ["/", "home", "Search", "Vesk"],
        ["/?view=projects", "projects", "Projects", "Projects - Vesk"],
        ["/?view=status", "status", "Status", "Status - Vesk"],
        ["/?view=help", "help", "Help", "Help - Vesk"],
        ["/?view=nope", "home", "Search", "Vesk"],
        ["/?q=fox&mode=lexical", "results", "Search", "fox - Vesk"],
      ]) {
        await t.page.goto(base + url);
        await t.page.locator(`#${section}`).waitFor();
        const visible = await t.page.$$eval("main > section", (s) => s.filter((e) => !e.hidden).map((e) => e.id));
        assert.deepEqual(visible, [section], url);
        assert.equal(await t.page.locator("nav a[aria-current=page]").innerText(), current, url);
        assert.equal(await t.page.title(), title, url);
      }
    } finally { await t.close(); }
  });

  test("forms submit canonical URLs; an empty header search goes to the bare start page", async () => {
    const t = await open("/?view=status");
    try {
      await t.page.locator("#bar button").click();
      await t.page.waitForURL(base + "/");
      assert.equal(pathOf(t.page), "/");
      await t.page.locator("#home").waitFor();

      // The large field is required: an empty submission goes nowhere.
      await t.page.locator("#hero button").click();
      assert.equal(await t.page.locator("#hero input[name=q]").evaluate((e) => e.validity.valid), false);
      assert.equal(pathOf(t.page), "/");

      await t.page.locator("#hero input[name=q]").fill("  fox ");
      await t.page.getByRole("radio", { name: "Lexical" }).check();
      await t.page.locator("#hero button").click();
      await t.page.waitForURL(/q=/);
      assert.equal(pathOf(t.page), "/?q=fox&mode=lexical");
      await t.page.locator("#resMeta", { hasText: "2 results" }).waitFor();

      // Every change of the filter form submits it, for fresh results.
      const before = t.count("search.lexical");
      await t.page.locator("#res input[name=limit]").fill("1");
      await t.page.locator("#res input[name=limit]").dispatchEvent("change");
      await t.page.waitForURL(/limit=1/);
      assert.equal(pathOf(t.page), "/?q=fox&mode=lexical&limit=1");
      await t.page.locator("#resMeta", { hasText: "1 result " }).waitFor();
      assert.equal(t.count("search.lexical"), before + 1);
      assert.deepEqual(t.errors, []);
    } finally { await t.close(); }
  });

  test("a project filter that is not configured stays selected", async () => {
    const t = await open("/?q=fox&mode=lexical&project=ghost");
    try {
      await t.page.waitForFunction(() => document.querySelector("#res select[name=project]").options.length === 4);
      const options = await t.page.$$eval("#res select[name=project] option", (o) => o.map((e) => e.value));
      assert.deepEqual(options, ["", "docs", "archive", "ghost"]);
      assert.equal(await t.page.locator("#res select[name=project]").inputValue(), "ghost");
      assert.equal(await t.page.locator("#hero select[name=project]").inputValue(), "ghost");
      assert.deepEqual(t.calls.find((c) => c.command === "search.lexical").options.project, ["ghost"]);
    } finally { await t.close(); }
  });
});

describe("search", () => {
  test("list display: rows with the source link, the drawer link, score, line and snippet", async () => {
    const t = await open("/?q=fox&mode=lexical");
    try {
      await t.page.locator("#resMeta", { hasText: "results" }).waitFor();
      assert.match(await text(t.page, "#resMeta"), /^2 results \(\d+\.\d\d seconds\)$/);
      const rows = t.page.locator("#resList > article");
      assert.equal(await rows.count(), 2);
      const first = rows.first();
      const source = first.getByRole("link", { name: "vesk://docs/notes/alpha.md" });
      assert.equal(await source.getAttribute("href"), "/assets/docs/notes/alpha.md");
      assert.equal(await source.getAttribute("target"), "_blank");
      assert.match(await source.getAttribute("rel"), /noreferrer/);
      const name = first.getByRole("link", { name: "Alpha notes" });
      assert.equal(docParam(await name.getAttribute("href")), "vesk://docs/notes/alpha.md");
      const row = await first.innerText();
      assert.match(row, /score: \d\.\d{3}/);
      assert.match(row, /line 3/);
      assert.match(row, /quick brown fox/);
      await shot(t.page, "results-list");
    } finally { await t.close(); }
  });

  test("switching to preview reuses the results; going back shows the cached list at once", async () => {
    const t = await open("/?q=fox&mode=lexical");
    try {
      await t.page.locator("#resList > article").first().waitFor();
      await t.page.getByRole("link", { name: "Preview" }).click();
      await t.page.waitForURL(/display=preview/);
      await t.page.locator("#resList .pcard pre", { hasText: "# Alpha notes" }).waitFor();
      assert.equal(await t.page.locator("#resList .pcard").count(), 2);
      assert.equal(t.count("search.lexical"), 1);
      await shot(t.page, "results-preview");

      await t.page.evaluate(() => {
        window.metas = [];
        const meta = document.getElementById("resMeta");
        new MutationObserver(() => window.metas.push(meta.textContent)).observe(meta, { childList: true, characterData: true, subtree: true });
      });
      await t.page.goBack();
      await t.page.locator("#resList > article").first().waitFor();
      assert.ok(!(await t.page.evaluate(() => window.metas)).includes("Searching..."));
      assert.equal(t.count("search.lexical"), 1);
    } finally { await t.close(); }
  });

  test("hits of every shape: pictures, text previews, kinds, missing sources", async () => {
    const t = await open();
    try {
      t.mock("search.lexical", () => ok({ results: [
        { virtualPath: "vesk://docs/pics/Photo.PNG", title: "Photo", score: 0.4567, line: 0 },
        { virtualPath: "vesk://docs/src/main.rs", line: 12 },
        { virtualPath: "vesk://docs/Makefile" },
        { snippet: "orphan" },
        { virtualPath: "vesk://docs/long.txt" },
        { virtualPath: "vesk://docs/gone.md" },
        { docId: "@abc123", body: "body only" },
      ] }));
      await t.page.context().route("**/assets/docs/pics/Photo.PNG", (r) => r.fulfill({ body: PNG, contentType: "image/png" }));
      await t.page.context().route("**/assets/docs/long.txt", (r) => r.fulfill({ body: "y".repeat(2000), contentType: "text/plain" }));
      await t.page.context().route("**/assets/docs/gone.md", (r) => r.fulfill({ status: 404, body: "" }));

      await t.page.goto(base + "/?q=any&mode=lexical&display=preview");
      await t.page.locator("#resMeta", { hasText: "7 results (0.42 seconds)" }).waitFor();
      const cards = t.page.locator("#resList .pcard");
      assert.equal(await cards.count(), 7);
      const media = (i) => cards.nth(i).locator(".media");
      await media(0).locator("img[alt=Photo]").waitFor();
      assert.equal(await media(0).locator("a").getAttribute("href"), "/assets/docs/pics/Photo.PNG");
      assert.equal(await media(1).innerText(), "RS");
      assert.equal(await media(2).innerText(), "File");
      assert.equal(await media(3).innerText(), "Preview unavailable");
      assert.equal(await cards.nth(3).locator("a").count(), 0);
      assert.match(await cards.nth(3).innerText(), /Document/);
      await media(4).locator("pre").waitFor();
      assert.equal(await media(4).locator("pre").textContent(), "y".repeat(1800) + "\n...");
      await media(5).getByText("Preview unavailable").waitFor();
      // A DocID alone is a drawer target but has no source.
      assert.equal(docParam(await cards.nth(6).getByRole("link", { name: "@abc123" }).getAttribute("href")), "@abc123");
      assert.equal(await media(6).innerText(), "Preview unavailable");

      await t.page.getByRole("link", { name: "List" }).click();
      await t.page.locator("#resList > article").first().waitFor();
      const rows = t.page.locator("#resList > article");
      assert.match(await rows.nth(0).innerText(), /^vesk:\/\/docs\/pics\/Photo\.PNG\s+Photo score: 0\.457$/);
      assert.match(await rows.nth(1).innerText(), /main\.rs line 12$/);
      assert.match(await rows.nth(3).innerText(), /^\s*Document\s+orphan$/);
      assert.equal(await rows.nth(3).locator("a").count(), 0);
      assert.match(await rows.nth(6).innerText(), /body only/);
      assert.equal(t.count("search.lexical"), 1);
    } finally { await t.close(); }
  });

  test("the summary counts one result, and no hits say so", async () => {
    const t = await open();
    try {
      for (const [hits, meta, hint] of [[[{ virtualPath: "vesk://docs/a.md" }], "1 result (0.42 seconds)", null],
        [[], "0 results (0.42 seconds)", "No results."]]) {
        t.mock("search.lexical", () => ok({ results: hits }));
        await t.page.goto(`${base}/?q=n${hits.length}&mode=lexical`);
        await t.page.locator("#resMeta", { hasText: meta }).waitFor();
        if (hint) assert.equal(await text(t.page, "#resList"), hint);
      }
    } finally { await t.close(); }
  });
});

describe("theme", () => {
  test("an unknown stored theme starts as auto; the button cycles and the choice survives a reload", async () => {
    const t = await open("/");
    try {
      await t.page.evaluate(() => localStorage.setItem("theme", "purple"));
      await t.page.reload();
      const btn = t.page.locator("#theme");
      const state = () => t.page.evaluate(() => [document.documentElement.style.colorScheme, localStorage.getItem("theme")]);
      assert.equal(await btn.getAttribute("title"), "Theme: auto");
      assert.equal(await btn.getAttribute("aria-label"), "Theme: auto");
      assert.deepEqual(await state(), ["light dark", "purple"]);
      for (const [scheme, word, label] of [["light", "light", "☀️"], ["dark", "dark", "🌙"], ["light dark", "auto", "🌗"], ["light", "light", "☀️"], ["dark", "dark", "🌙"]]) {
        await btn.click();
        assert.deepEqual(await state(), [scheme, scheme]);
        assert.equal(await btn.getAttribute("title"), `Theme: ${word}`);
        assert.equal(await btn.innerText(), label);
      }
      await t.page.reload();
      assert.equal(await btn.getAttribute("title"), "Theme: dark");
      const background = await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, "rgb(0, 0, 0)");
      await t.page.goto(base + "/?q=fox&mode=lexical");
      await t.page.locator("#resList > article").first().waitFor();
      await shot(t.page, "results-dark");
    } finally { await t.close(); }
  });
});

describe("keyboard", () => {
  test("'/' focuses the search field unless one is being typed in or the drawer is open", async () => {
    const t = await open("/?q=fox&mode=lexical");
    try {
      await t.page.locator("#resList > article").first().waitFor();
      await t.page.locator("#resMeta").click();
      await t.page.keyboard.press("/");
      const field = t.page.locator("#bar input[name=q]");
      assert.equal(await field.evaluate((e) => document.activeElement === e && e.selectionStart === 0 && e.selectionEnd === 3), true);
      await t.page.keyboard.press("ArrowRight");
      await t.page.keyboard.press("/");
      assert.equal(await field.inputValue(), "fox/");

      await t.page.goto(base + "/?q=fox&mode=lexical&doc=vesk://docs/beta.txt");
      await t.page.locator("#docBody", { hasText: "hen" }).waitFor();
      await t.page.keyboard.press("/");
      assert.equal(await field.evaluate((e) => document.activeElement === e), false);

      await t.page.goto(base + "/");
      await t.page.locator("nav").click({ position: { x: 1, y: 1 } });
      await t.page.keyboard.press("/");
      assert.equal(await t.page.locator("#hero input[name=q]").evaluate((e) => document.activeElement === e), true);
    } finally { await t.close(); }
  });
});

describe("projects", () => {
  test("the table shows every project with its statistics; a row lists its files once", async () => {
    const report = (await api("status")).data;
    const docsCount = report.projects.find((p) => p.name === "docs").stats.documents;
    const t = await open("/?q=fox&mode=lexical&view=projects");
    try {
      const rows = t.page.locator("#projList > details");
      await rows.first().waitFor();
      const summary = (i) => rows.nth(i).locator("summary > span").allInnerTexts();
      const [docs, archive] = [await summary(0), await summary(1)];
      assert.deepEqual(docs.slice(0, 1).concat(docs.slice(2)), ["▸ docs", String(docsCount), "yes", "Search"]);
      assert.equal(docs[1], path.join(home.root, "docs"));
      assert.deepEqual([archive[0], archive[3]], ["▸ archive", "—"]);
      assert.equal(await rows.nth(0).getByRole("link", { name: "Search" }).getAttribute("href"), "/?q=fox&mode=lexical&project=docs");

      await rows.nth(0).locator("summary").click();
      await rows.nth(0).getByRole("link", { name: "notes/alpha.md" }).waitFor();
      assert.equal(await rows.nth(0).getByRole("link", { name: "notes/alpha.md" }).getAttribute("href"), "/assets/docs/notes/alpha.md");
      assert.equal((await summary(0))[0], "▾ docs");
      await shot(t.page, "projects");
      await rows.nth(0).locator("summary").click();
      await rows.nth(0).locator("summary").click();
      await rows.nth(0).getByRole("link", { name: "beta.txt" }).waitFor();
      assert.equal(t.count("project.files"), 1);
      assert.deepEqual(t.calls.find((c) => c.command === "project.files").args, ["docs"]);
      assert.deepEqual(t.errors, []);
    } finally { await t.close(); }
  });

  test("without statistics every count is a dash and the table still draws", async () => {
    const t = await open();
    try {
      t.mock("status", () => ({ status: 500, body: "" }));
      await t.page.goto(base + "/?view=projects");
      await t.page.locator("#projList > details").nth(1).waitFor();
      const counts = await t.page.$$eval("#projList summary > span:nth-child(3)", (s) => s.map((e) => e.textContent));
      assert.deepEqual(counts, ["—", "—"]);
      assert.equal(await text(t.page, "#projNote"), "");
    } finally { await t.close(); }
  });

  test("a failed file list shows in its row and the next opening asks again; files take the row's project", async () => {
    const t = await open();
    try {
      let failures = 1;
      t.mock("project.files", () => (failures-- > 0
        ? { status: 200, json: { success: false, error: { code: "X", message: "Files are busy.", remediation: "Try later." } } }
        : ok({ files: [{ path: "a b/c+d.md" }, { project: "archive", path: "" }] })));
      await t.page.goto(base + "/?view=projects");
      const row = t.page.locator("#projList > details").first();
      await row.locator("summary").click();
      await row.getByText("Files are busy. Try later.").waitFor();
      await row.locator("summary").click();
      await row.locator("summary").click();
      const link = row.getByRole("link", { name: "a b/c+d.md" });
      await link.waitFor();
      assert.equal(await link.getAttribute("href"), "/assets/docs/a%20b/c%2Bd.md");
      // An empty path leaves no asset URL: the whole virtual path, as plain text.
      assert.equal(await row.locator(".files span.muted").innerText(), "vesk://archive/");
      assert.equal(t.count("project.files"), 2);
    } finally { await t.close(); }
  });

  test("the projects and status views share one status load until Refresh", async () => {
    const t = await open("/?view=projects");
    try {
      await t.page.locator("#projList > details").first().waitFor();
      await t.page.getByRole("link", { name: "Status" }).click();
      await t.page.locator("#statCards .card").first().waitFor();
      assert.equal(t.count("status"), 1);
      assert.equal(t.count("project.list"), 1);  // the start-up warming shares the view's load
      await t.page.getByRole("button", { name: "Refresh" }).click();
      await until(() => t.count("status") === 2, "a fresh status load");
      await t.page.locator("#statCards .card").first().waitFor();
    } finally { await t.close(); }
  });
});

describe("status", () => {
  test("cards show the workspace, index, totals and the warnings of the report", async () => {
    const report = (await api("status")).data;
    const t = await open("/?view=status");
    try {
      await t.page.locator("#statWarns:not([hidden])").waitFor();
      const cards = await t.page.$$eval("#statCards .card", (c) => c.map((e) => e.innerText.split("\n")));
      const docs = report.projects.reduce((s, p) => s + (p.stats?.documents ?? 0), 0);
      assert.deepEqual(cards, [["Workspace", "main"], ["Index", report.indexStatus], ["Documents", docs.toLocaleString("en-US")], ["Vectors", "0"]]);
      assert.deepEqual(await t.page.$$eval("#statWarns > div", (w) => w.map((e) => e.textContent)), report.warnings);
      await shot(t.page, "status");
    } finally { await t.close(); }
  });

  test("a sparse report falls back to main, missing, zero and no warnings", async () => {
    const t = await open();
    try {
      t.mock("status", () => ok({ databaseExists: false, projects: [{ name: "a", stats: { documents: 1234, vectors: "x" } }, { name: "b" }] }));
      await t.page.goto(base + "/?view=status");
      await t.page.locator("#statWarns:not([hidden])").waitFor();
      const cards = await t.page.$$eval("#statCards .card .val", (c) => c.map((e) => e.textContent));
      assert.deepEqual(cards, ["main", "missing", "1,234", "0"]);
      assert.equal(await text(t.page, "#statWarns"), "No warnings.");
    } finally { await t.close(); }
  });
});

describe("document drawer", () => {
  test("opens from a result and closes with Escape or the back button, restoring URL and title", async () => {
    const t = await open("/?q=fox&mode=lexical");
    try {
      await t.page.getByRole("link", { name: "Alpha notes" }).click();
      const dialog = t.page.locator("dialog#doc[open]");
      await t.page.locator("#docBody", { hasText: "quick brown fox" }).waitFor();
      assert.equal(await text(t.page, "#docTitle"), "alpha.md");
      assert.equal(await t.page.title(), "alpha.md - Vesk");
      assert.equal(await t.page.locator("#docMeta a").getAttribute("href"), "/assets/docs/notes/alpha.md");
      assert.equal(await t.page.locator("#docClose").getAttribute("href"), "/?q=fox&mode=lexical");
      assert.deepEqual(t.calls.find((c) => c.command === "get"),
        { command: "get", args: ["vesk://docs/notes/alpha.md"], options: { format: "json", "max-size": "1MB" }, global: { "no-color": true } });
      await t.page.waitForTimeout(300);  // let the slide-in finish before the picture
      await shot(t.page, "drawer");

      await t.page.keyboard.press("Escape");
      await t.page.waitForURL(base + "/?q=fox&mode=lexical");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await t.page.title(), "fox - Vesk");

      // A click on the backdrop closes through the URL as well.
      await t.page.getByRole("link", { name: "beta", exact: true }).click();
      await t.page.locator("#docBody", { hasText: "hen" }).waitFor();
      await t.page.mouse.click(20, 400);
      await t.page.waitForURL(base + "/?q=fox&mode=lexical");
      await dialog.waitFor({ state: "detached" });

      await t.page.getByRole("link", { name: "beta", exact: true }).click();
      await t.page.locator("#docBody", { hasText: "hen" }).waitFor();
      await t.page.goBack();
      await dialog.waitFor({ state: "detached" });
      assert.equal(pathOf(t.page), "/?q=fox&mode=lexical");
      assert.equal(t.count("search.lexical"), 1);
      assert.equal(t.count("get"), 3);
    } finally { await t.close(); }
  });

  test("a shared link opens the drawer over the page it names", async () => {
    const t = await open("/?view=projects&doc=vesk%3A%2F%2Fdocs%2Fbeta.txt");
    try {
      await t.page.locator("#docBody", { hasText: "hen" }).waitFor();
      await t.page.locator("#projList > details").first().waitFor();
      assert.equal(await t.page.locator("#projects").isVisible(), true);
      assert.equal(await t.page.title(), "beta.txt - Vesk");
      assert.equal(await t.page.locator("#docClose").getAttribute("href"), "/?view=projects");
    } finally { await t.close(); }
  });

  test("a DocID shows as plain text until the document names its path", async () => {
    const hit = (await api("search.lexical", ["hen"], { format: "json" })).data.results[0];
    const t = await open();
    try {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await t.page.context().route("**/api/run", async (r) => {
        if (JSON.parse(r.request().postData()).command === "get") await held;
        return r.fallback();
      });
      await t.page.goto(`${base}/?doc=${encodeURIComponent(hit.docId)}`);
      await t.page.locator("#doc[aria-busy=true]").waitFor();
      assert.equal(await text(t.page, "#docTitle"), "Loading...");
      assert.equal(await t.page.locator("#docMeta a").count(), 0);
      assert.equal(await text(t.page, "#docMeta"), hit.docId);
      release();
      await t.page.locator("#docMeta a", { hasText: "vesk://docs/beta.txt" }).waitFor();
      assert.equal(await t.page.locator("#doc").getAttribute("aria-busy"), null);
    } finally { await t.close(); }
  });

  test("a document that cannot be shown leaves the command's own diagnostic in the drawer", async () => {
    const t = await open();
    try {
      for (const doc of ["vesk://docs/nope.txt", "vesk://docs/big.txt"]) {
        const stderr = (await api("get", [doc], { format: "json", "max-size": "1MB" })).stderr.trim();
        assert.notEqual(stderr, "");
        await t.page.goto(`${base}/?view=status&doc=${encodeURIComponent(doc)}`);
        await t.page.locator("#docBody.error").waitFor();
        assert.equal(await t.page.locator("#docBody").textContent(), stderr, doc);
        assert.equal(await text(t.page, "#docTitle"), "Document");
        assert.equal(await t.page.title(), "Document - Vesk");
        assert.equal(await t.page.locator("dialog#doc").evaluate((d) => d.open), true);
      }
    } finally { await t.close(); }
  });
});

describe("help", () => {
  test("the manual has its headings with ids, and the diagram stays text offline", async () => {
    const t = await open();
    try {
      const failed = t.page.waitForEvent("requestfailed", (r) => r.url() === MERMAID);
      await t.page.goto(base + "/?view=help");
      await failed;
      const h2 = await t.page.$$eval("#help h2", (h) => h.map((e) => [e.id, e.textContent]));
      assert.deepEqual(h2.map((h) => h[1]), ["Quick start", "Cheat Sheet", "Core Concepts", "CLI Reference", "Search Query Guide", "Glossary"]);
      assert.equal(await t.page.locator("#help h1").getAttribute("id"), "help-vesk-specification");
      assert.equal(await t.page.locator("#help a[href='#help-lexical-query-syntax']").count(), 1);
      assert.equal(await t.page.locator("#help-lexical-query-syntax").textContent(), "Lexical query syntax");
      const ids = await t.page.$$eval("#help :is(h1,h2,h3,h4,h5)", (h) => h.map((e) => e.id));
      assert.ok(ids.every((id) => /^help-[a-z0-9-]+$/.test(id)), ids.join(" "));
      assert.equal(new Set(ids).size, ids.length);
      assert.equal(await t.page.locator("#help-vesk-project-files-path").count(), 1);
      await t.page.waitForTimeout(100);
      assert.match(await t.page.locator("#help pre.mermaid").textContent(), /^flowchart LR/);
      assert.deepEqual(t.errors, []);
      await shot(t.page, "help");
    } finally { await t.close(); }
  });

  test("a diagram library that does not match its pinned digest is never run", async () => {
    const t = await open();
    try {
      await t.page.context().route(MERMAID, (r) => r.fulfill({
        contentType: "text/javascript", headers: { "Access-Control-Allow-Origin": "*" },
        body: "window.tampered = true; export default { initialize() {}, async run() { document.querySelector('.mermaid').textContent = 'hijacked'; } };",
      }));
      const answered = t.page.waitForResponse(MERMAID);
      await t.page.goto(base + "/?view=help");
      await answered;
      await t.page.waitForTimeout(300);
      assert.equal(await t.page.evaluate(() => window.tampered), undefined);
      assert.match(await t.page.locator("#help pre.mermaid").textContent(), /^flowchart LR/);
    } finally { await t.close(); }
  });
});

describe("failures", () => {
  const cases = [
    ["the server cannot be reached", "abort", "Cannot reach the Vesk server."],
    ["a server error without an envelope", { status: 502, body: "<html>bad gateway</html>" }, "Server error (HTTP 502)."],
    ["a body that is not JSON", { status: 200, body: "hello" }, "Invalid server response."],
    ["a JSON value that is not an envelope", { status: 200, body: "42" }, "Invalid server response."],
    ["an unsuccessful envelope without an error", { status: 200, json: { success: false } }, "Command failed."],
    ["an error with a remediation", { status: 200, json: { success: false, error: { code: "INVALID_REQUEST", message: "Bad query.", remediation: "Quote it." } } }, "Bad query. Quote it."],
    ["an error without a message", { status: 500, json: { success: false, error: { code: "X" } } }, "Command failed."],
  ];
  test("every way a search can fail reads as its message in a red card, with the results emptied", async () => {
    const t = await open();
    try {
      for (const [what, answer, message] of cases) {
        t.mock("search.lexical", () => answer);
        await t.page.goto(`${base}/?q=${encodeURIComponent(what)}&mode=lexical`);
        const card = t.page.locator("#resNote .card.error");
        await card.waitFor();
        assert.equal(await card.innerText(), message, what);
        assert.equal(await text(t.page, "#resMeta"), "", what);
        assert.equal(await t.page.locator("#resList > *").count(), 0, what);
        const color = await card.evaluate((e) => getComputedStyle(e).color);
        assert.equal(color, "rgb(215, 0, 21)", what);
        if (what === "an error with a remediation") await shot(t.page, "results-error");
      }
    } finally { await t.close(); }
  });

  test("a failed load is not kept: the next visit loads again and draws the answer", async () => {
    const t = await open();
    try {
      let fail = true;
      t.mock("status", () => (fail ? "abort" : undefined));
      await t.page.goto(base + "/?view=status");
      await t.page.locator("#statNote .card.error", { hasText: "Cannot reach the Vesk server." }).waitFor();
      assert.equal(await t.page.locator("#statCards > *").count(), 0);
      assert.equal(await t.page.locator("#statWarns").isHidden(), true);
      fail = false;
      await t.page.getByRole("link", { name: "Search" }).first().click();
      await t.page.locator("#home").waitFor();
      await t.page.getByRole("link", { name: "Status" }).click();
      await t.page.locator("#statCards .card").first().waitFor();
      assert.equal(await text(t.page, "#statNote"), "");
    } finally { await t.close(); }
  });

  test("a failed project list empties the table and shows why", async () => {
    const t = await open();
    try {
      t.mock("project.list", () => ({ status: 503, body: "" }));
      await t.page.goto(base + "/?view=projects");
      await t.page.locator("#projNote .card.error", { hasText: "Server error (HTTP 503)." }).waitFor();
      assert.equal(await t.page.locator("#projList > *").count(), 0);
    } finally { await t.close(); }
  });
});

describe("narrow screens", () => {
  test("header and table collapse into one column and the drawer takes the full width", async () => {
    const t = await open("/?view=projects&doc=vesk%3A%2F%2Fdocs%2Fbeta.txt", { width: 600, height: 800 });
    try {
      await t.page.locator("#docBody", { hasText: "hen" }).waitFor();
      const width = await t.page.locator("dialog#doc").evaluate((d) => d.getBoundingClientRect().width);
      assert.equal(width, 600);
      assert.equal(await t.page.locator(".table .th").isHidden(), true);
      await t.page.waitForTimeout(300);
      await shot(t.page, "narrow-drawer");
    } finally { await t.close(); }
  });
});

// Home page picture last, once everything above has run against the same server.
test("start page", async () => {
  const t = await open("/");
  try {
    await t.page.locator("#hero input[name=q]").waitFor();
    assert.equal(await t.page.locator("#hero input[name=q]").evaluate((e) => document.activeElement === e), true);
    await t.page.waitForFunction(() => document.querySelector("#hero select[name=project]").options.length === 3);
    await shot(t.page, "home");
  } finally { await t.close(); }
});
