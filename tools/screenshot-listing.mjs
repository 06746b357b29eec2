#!/usr/bin/env node
// Regenerates docs/listing.png, the README's picture of a directory listing, with the browser
// tests' own set-up: a temporary tree served by build/dorvale on 127.0.0.1, shot by Chromium.
//
//   cmake --build build && npm ci --prefix tests/browser && node tools/screenshot-listing.mjs
//
// DORVALE_BINARY and CHROMIUM override the paths found; an argument names another output file.
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  launchChromium,
  makeTree,
  removeTree,
  solidPng,
  startServer,
} from "../tests/browser/harness.mjs";

const top = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const output = resolve(process.argv[2] || `${top}/docs/listing.png`);

// What a served folder typically holds: a few folders and files of the usual kinds.
const tree = [
  { path: "Documents/letter.txt", content: "Dear reader,\n" },
  { path: "Music/" },
  { path: "Pictures/beach.png", content: solidPng(8, 8, [40, 120, 200]) },
  { path: "Projects/" },
  { path: "notes.txt", content: "Buy milk.\n" },
  { path: "holiday plan 2026.md", content: "# Holiday\n" },
  { path: "budget.csv", content: "item,cost\n" },
  { path: "résumé.pdf", content: "%PDF-1.4\n" },
];

const root = makeTree(tree);
let server;
let browser;
try {
  server = await startServer(root);
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 800, height: 320 } });
  await page.goto(`${server.origin}/`);
  await page.evaluate(() => document.fonts.ready);
  mkdirSync(dirname(output), { recursive: true });
  await page.screenshot({ path: output });
  console.log(`wrote ${output}`);
} finally {
  await browser?.close();
  await server?.stop();
  removeTree(root);
}
