// Dorvale through its main client: Debian's Chromium, driven by playwright-core, over a real
// dorvale process on 127.0.0.1. Pages come without a Content-Type and their icons from a font
// inside the style sheet; only a browser shows whether that works.
//
// Run: npm ci --prefix tests/browser, build dorvale, then `npm test` in tests/browser (or
// ctest --test-dir build -L browser). Every test and hook carries its own time limit, so that
// the run needs no option that Node 18 lacks (--test-timeout and --test-concurrency came with
// Node 20; one file's tests run one after the other anyway). DORVALE_BINARY and CHROMIUM override the paths found;
// DORVALE_SCREENSHOTS=folder keeps screenshots of the pages looked at.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  launchChromium,
  makeTree,
  percentEncodePath,
  removeTree,
  solidPng,
  startServer,
} from "./harness.mjs";

const footer = "Dorvale v1.1.1";
const textBody = "Plain text, shown as sent:\n<b>not bold</b> &amp; no entity\n\tindented\n";
const dot = { width: 4, height: 3, rgb: [200, 30, 60] };

// Files of the top folder, each a name that a listing link must carry through intact.
const rootFiles = [
  "hello.txt", // the text file whose body is compared as displayed
  "a b.txt", // a blank
  "a+b.txt", // a plus sign, which the server reads as a blank unless it is escaped
  "x#y.txt", // a number sign, which would start a fragment
  "100%.txt", // a percent sign, which would start an escape
  "a&b.txt", // an ampersand, escaped in the markup
  "why?.txt", // a question mark, which would start a query
  "café.txt", // a non-ASCII letter, two bytes in UTF-8
  '<tag> "q".txt', // the other characters that markup escaping replaces
  ".hidden", // hidden files are listed like any other
];
const rootFolders = ["docs", "empty dir", "naïve notes", "web", "site"];

const contentOf = (name) =>
  name === "hello.txt" ? textBody : `file ${encodeURIComponent(name)}\n`;

const pageHtml = `<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>Script and image</title>
    <script src="app.js"></script>
  </head>
  <body>
    <p id="inline">waiting</p>
    <p id="external">waiting</p>
    <img id="dot" src="dot.png" alt="dot">
    <script>document.getElementById("inline").textContent = "inline script ran";</script>
  </body>
</html>
`;
const appJs = `document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("external").textContent = "external script ran";
});
`;

const tree = [
  ...rootFiles.map((name) => ({ path: name, content: contentOf(name) })),
  { path: "docs/guide.txt", content: contentOf("guide.txt") },
  { path: "docs/deeper/note.txt", content: contentOf("note.txt") },
  { path: "empty dir/" },
  { path: "naïve notes/plan.txt", content: contentOf("plan.txt") },
  { path: "web/page.html", content: pageHtml },
  { path: "web/app.js", content: appJs },
  { path: "web/dot.png", content: solidPng(dot.width, dot.height, dot.rgb) },
  { path: "site/index.html", content: "<!DOCTYPE html><title>Site home</title><h1>home</h1>\n" },
];

let root;
let server;
let browser;

before(
  async () => {
    root = makeTree(tree);
    server = await startServer(root);
    browser = await launchChromium();
  },
  { timeout: 60_000 },
);

after(
  async () => {
    await browser?.close();
    await server?.stop();
    if (root) {
      removeTree(root);
    }
  },
  { timeout: 30_000 },
);

// A fresh page per test, closed whatever happens; on failure the server's output is attached.
async function withPage(viewport, body) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  try {
    return await body(page);
  } catch (error) {
    error.message += `\n${server.output()}`;
    throw error;
  } finally {
    await context.close();
  }
}

const wide = { width: 1280, height: 900 };
const narrow = { width: 480, height: 900 };

async function screenshot(page, name) {
  const folder = process.env.DORVALE_SCREENSHOTS;
  if (folder) {
    mkdirSync(folder, { recursive: true });
    await page.screenshot({ path: join(folder, name), fullPage: true });
  }
}

const url = (path) => server.origin + percentEncodePath(path);

// Clicks the link whose text is exactly `name` and resolves with the answer it navigated to.
async function follow(page, name) {
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.getByRole("link", { name, exact: true }).click(),
  ]);
  return response;
}

// Everything a check needs of a generated page, read in the page itself.
function readPage(page) {
  return page.evaluate(() => ({
    title: document.title,
    heading: [...document.querySelectorAll("h1")].map((h1) => h1.textContent),
    contentType: document.contentType,
    compatMode: document.compatMode,
    characterSet: document.characterSet,
    footer: document.getElementById("footer")?.textContent,
    items: [...document.querySelectorAll("ul > li")].map((li) => ({
      className: li.className,
      href: li.querySelector("a")?.getAttribute("href"),
      text: li.querySelector("a")?.textContent,
      children: li.children.length,
    })),
  }));
}

// A generated page is sent without a Content-Type: the browser must still take it as HTML, in
// standards mode and as UTF-8.
function assertGeneratedPage(response, shown, title) {
  assert.equal(response.headers()["content-type"], undefined);
  assert.equal(shown.contentType, "text/html");
  assert.equal(shown.compatMode, "CSS1Compat");
  assert.equal(shown.characterSet, "UTF-8");
  assert.equal(shown.title, title);
  assert.deepEqual(shown.heading, [title]);
  assert.equal(shown.footer, footer);
}

const item = (kind, path, text) => ({
  className: `i-${kind} entypo`,
  href: percentEncodePath(path),
  text,
  children: 1,
});

const byHref = (a, b) => (a.href < b.href ? -1 : a.href > b.href ? 1 : 0);

test("RootListingRendersAsHtmlWithAnIconLinkForEveryEntryAndNoParentLink", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    const response = await page.goto(url("/"));
    assert.equal(response.status(), 200);
    const shown = await readPage(page);
    assertGeneratedPage(response, shown, "Index of /");
    const expected = [
      ...rootFiles.map((name) => item("file", `/${name}`, name)),
      ...rootFolders.map((name) => item("folder", `/${name}/`, name)),
    ];
    assert.deepEqual([...shown.items].sort(byHref), expected.sort(byHref));
    await screenshot(page, "listing-wide.png");
  }),
);

test("ListingIconsComeFromTheEmbeddedEntypoFont", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    await page.goto(url("/"));
    const font = await page.evaluate(async () => {
      await document.fonts.ready;
      const unquote = (text) => text.replace(/["']/g, "");
      const faces = [...document.fonts].filter((face) => unquote(face.family) === "entypo");
      const icon = (selector) => {
        const style = getComputedStyle(document.querySelector(selector), "::before");
        return { family: unquote(style.fontFamily), content: style.content };
      };
      // Icons are one em wide in the embedded font; a fallback glyph would not be.
      const context = document.createElement("canvas").getContext("2d");
      context.font = "100px entypo";
      return {
        faces: faces.map((face) => face.status),
        check: document.fonts.check("12px entypo"),
        file: icon("li.i-file"),
        folder: icon("li.i-folder"),
        iconWidths: ["\ue600", "\ue601", "\ue602"].map((icon) => context.measureText(icon).width),
      };
    });
    assert.deepEqual(font.faces, ["loaded"]);
    assert.equal(font.check, true);
    assert.deepEqual(font.file, { family: "entypo", content: '"\ue600\u00a0"' });
    assert.deepEqual(font.folder, { family: "entypo", content: '"\ue601\u00a0"' });
    assert.deepEqual(font.iconWidths, [100, 100, 100]);
  }),
);

test("ListingColumnIs660PixelsOnAWideWindowAndTheFullWidthOnANarrowOne", { timeout: 30_000 }, async () => {
  const layouts = [
    // window, body width, body's left edge
    [wide, 660, (wide.width - 660) / 2],
    [narrow, narrow.width, 0],
  ];
  for (const [viewport, width, left] of layouts) {
    await withPage(viewport, async (page) => {
      await page.goto(url("/"));
      const box = await page.evaluate(() => {
        const rect = document.body.getBoundingClientRect();
        return { width: rect.width, left: rect.left };
      });
      assert.deepEqual(box, { width, left }, `window ${viewport.width} wide`);
      if (viewport === narrow) {
        await screenshot(page, "listing-narrow.png");
      }
    });
  }
});

test("ClickingAFolderThenTheParentLinkComesBackToWhereItStarted", { timeout: 60_000 }, () =>
  withPage(wide, async (page) => {
    const walks = [
      // start, folder clicked, its listing, the entries it shows besides the parent link
      [
        "/",
        "docs",
        "/docs/",
        [item("file", "/docs/guide.txt", "guide.txt"), item("folder", "/docs/deeper/", "deeper")],
      ],
      ["/docs/", "deeper", "/docs/deeper/", [item("file", "/docs/deeper/note.txt", "note.txt")]],
      ["/", "empty dir", "/empty dir/", []],
      ["/", "naïve notes", "/naïve notes/", [item("file", "/naïve notes/plan.txt", "plan.txt")]],
    ];
    for (const [start, folder, listing, entries] of walks) {
      await page.goto(url(start));
      const response = await follow(page, folder);
      assert.equal(page.url(), url(listing));
      assert.equal(response.status(), 200);
      const shown = await readPage(page);
      assertGeneratedPage(response, shown, `Index of ${listing}`);
      assert.deepEqual(shown.items[0], item("back", start, ".."));
      assert.deepEqual(shown.items.slice(1).sort(byHref), [...entries].sort(byHref), listing);
      if (listing === "/docs/deeper/") {
        await screenshot(page, "nested.png");
      }

      await follow(page, "..");
      assert.equal(page.url(), url(start));
      assert.equal((await readPage(page)).title, `Index of ${start}`);
    }
  }),
);

test("ClickingEachFileLinkOpensThatFile", { timeout: 60_000 }, () =>
  withPage(wide, async (page) => {
    const files = [
      ...rootFiles.map((name) => ["/", name]),
      ["/docs/", "guide.txt"],
      ["/naïve notes/", "plan.txt"],
    ];
    for (const [listing, name] of files) {
      await page.goto(url(listing));
      const response = await follow(page, name);
      const where = `${listing}${name}`;
      assert.equal(page.url(), url(where), where);
      assert.equal(response.status(), 200, where);
      assert.equal(response.headers()["content-type"], "text/plain", where);
      assert.equal((await response.body()).toString("utf8"), contentOf(name), where);
      // The text is displayed as it was sent, markup-like parts and all.
      const shown = await page.evaluate(() => ({
        text: document.querySelector("pre")?.textContent,
        bold: document.querySelectorAll("b").length,
      }));
      assert.deepEqual(shown, { text: contentOf(name), bold: 0 }, where);
    }
  }),
);

test("QueryAndFragmentOfAFileUrlAreIgnored", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    const response = await page.goto(`${url("/hello.txt")}?download=1#top`);
    assert.equal(response.status(), 200);
    assert.equal((await response.body()).toString("utf8"), textBody);
  }),
);

test("MissingPathShowsTheNotFoundPageWithTheFooter", { timeout: 30_000 }, async () => {
  for (const viewport of [wide, narrow]) {
    await withPage(viewport, async (page) => {
      const response = await page.goto(url("/no such/thing.txt"));
      assert.equal(response.status(), 404);
      const shown = await readPage(page);
      assertGeneratedPage(response, shown, "404 Not Found");
      assert.equal(await page.textContent("p"), "The page you requested cannot be found.");
      await screenshot(page, viewport === wide ? "404.png" : "404-narrow.png");
    });
  }
});

test("PostFromThePageIsAnsweredWithTheNotImplementedPage", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    await page.goto(url("/"));
    const answer = await page.evaluate(async () => {
      const response = await fetch("/", { method: "POST", body: "x" });
      const html = new DOMParser().parseFromString(await response.text(), "text/html");
      return {
        status: response.status,
        contentType: response.headers.get("content-type"),
        title: html.title,
        text: html.querySelector("p")?.textContent,
        footer: html.getElementById("footer")?.textContent,
      };
    });
    assert.deepEqual(answer, {
      status: 501,
      contentType: null,
      title: "501 Not Implemented",
      text: "This server does not support the functionality required to fulfill the request.",
      footer,
    });
  }),
);

test("HtmlFileRunsItsScriptsAndLoadsItsImageWithTheRightContentTypes", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    const contentTypes = {};
    page.on("response", (response) => {
      const path = new URL(response.url()).pathname;
      // Only what the page asks for: the browser may ask for a favicon on its own.
      if (path.startsWith("/web/")) {
        contentTypes[path] = response.headers()["content-type"];
      }
    });
    await page.goto(url("/web/"));
    await follow(page, "page.html");
    await page.waitForLoadState("load");
    const shown = await page.evaluate(() => {
      const image = document.getElementById("dot");
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      return {
        title: document.title,
        inline: document.getElementById("inline").textContent,
        external: document.getElementById("external").textContent,
        image: { complete: image.complete, width: image.naturalWidth, height: image.naturalHeight },
        pixel: [...context.getImageData(1, 1, 1, 1).data],
      };
    });
    assert.deepEqual(shown, {
      title: "Script and image",
      inline: "inline script ran",
      external: "external script ran",
      image: { complete: true, width: dot.width, height: dot.height },
      pixel: [...dot.rgb, 255],
    });
    assert.deepEqual(contentTypes, {
      "/web/": undefined,
      "/web/page.html": "text/html",
      "/web/app.js": "application/javascript",
      "/web/dot.png": "image/png",
    });
  }),
);

test("FolderHoldingIndexHtmlIsAnsweredWithThatPageWithOrWithoutItsSlash", { timeout: 30_000 }, () =>
  withPage(wide, async (page) => {
    for (const path of ["/site/", "/site"]) {
      const response = await page.goto(url(path));
      assert.equal(response.status(), 200, path);
      assert.equal(page.url(), url(path), `${path} is not redirected`);
      assert.equal(response.headers()["content-type"], "text/html", path);
      assert.equal(await page.title(), "Site home", path);
      assert.equal(await page.locator("ul").count(), 0, path);
    }
  }),
);
