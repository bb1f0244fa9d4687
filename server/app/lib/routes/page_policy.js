'use strict';
// The content policy of the pages under /face/. They load only what this
// server serves; no <base> may move their links, and a form may post only
// here. The application's own windows reach their native side through a
// scheme of the application's engine, which passes this policy by itself:
// nothing here names it, so a plain browser gets nothing more.

const PAGE_POLICY = "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'self'; " +
  "base-uri 'none'; form-action 'self'";

module.exports = { PAGE_POLICY };
