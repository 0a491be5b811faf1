// Browser tests of the report schedule page under lighttpd, driven by Playwright with
// the system's chromium. scripts/webui-test.sh starts the server stack and sets the
// environment: WEBUI_BASE, WEBUI_URL, COOKIE_ALICE (administrator), COOKIE_BOB,
// COOKIE_CAROL, OXCONFIG (command prefix), BOB_JOB, SCREENSHOT_DIR, CHROMIUM.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { chromium } from "playwright-core";

const env = process.env;
const base = env.WEBUI_BASE;
const cgi = env.WEBUI_URL;
const shots = env.SCREENSHOT_DIR;
let browser;

function oxconfig(...args) {
  const [cmd, ...prefix] = JSON.parse(env.OXCONFIG);
  return execFileSync(cmd, [...prefix, ...args], { encoding: "utf8" });
}

async function pageAs(cookie) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  if (cookie) await context.addCookies([{ name: "UserName", value: cookie, url: base }]);
  const page = await context.newPage();
  page.on("pageerror", (e) => { throw new Error("script error on the page: " + e.message); });
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
}

async function jobRows(page) {
  return page.locator("#jobTable tr[valign=middle]").allInnerTexts();
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({
    executablePath: env.CHROMIUM,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});

after(async () => { await browser?.close(); });

const reportName = `Sales <b>weekly</b> "Q3" ' </script><script>window.hacked=1</script>`;

test("a user schedules, edits and deletes a report job", async () => {
  const page = await pageAs(env.COOKIE_ALICE);
  // Arrival from the reporting tool: its page posts the report's form.
  await page.goto(`${base}/report.html`);
  await page.fill("input[name=SendFile]", reportName);
  await page.click("#schedule");
  await page.waitForSelector("select[name=DayOfWeek]");
  await shot(page, "1-schedule-form");
  assert.equal(await page.inputValue("select[name=SchedulePage]"), "RunWeekly");
  assert.equal(await page.inputValue("select[name=DayOfWeek]"), "Saturday");
  // The report name is shown as text, never as markup or script.
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.locator("b").filter({ hasText: "weekly" }).count(), 0);

  await page.selectOption("select[name=DayOfWeek]", "Monday");
  await page.selectOption("select[name=StartHour]", "6");
  await page.selectOption("select[name=StartMinute]", "30");
  await page.fill("#ReportName", reportName);
  await page.selectOption("select[name=emailList]", { index: 0 });
  await page.click("#next");
  await page.waitForSelector("#summary");
  await shot(page, "2-summary");
  assert.equal(await page.textContent("#recurrence"), "Weekly");
  assert.equal(await page.textContent("#jobName"), reportName);
  assert.match(await page.textContent("#runTimeDate"), / 6:30$/);
  assert.match(await page.textContent("#recipients"), /alice@example\.org/);
  assert.equal(await page.evaluate(() => window.hacked), undefined);

  await page.click("#save");
  await page.waitForSelector("#saved");
  await shot(page, "3-saved");
  await page.click("#toJobList");
  await page.waitForSelector("#jobTable");
  let rows = await jobRows(page);
  assert.equal(rows.length, 1, rows.join("\n"));
  assert.match(rows[0], /Weekly run/);
  assert.ok(rows[0].includes(reportName), rows[0]);
  await shot(page, "4-job-list");

  // Edit: to monthly on the 15th.
  await page.click("#jobTable a.smalllink:has-text('Edit')");
  await page.waitForSelector("select[name=SchedulePage]");
  assert.equal(await page.inputValue("select[name=SchedulePage]"), "RunWeekly");
  assert.equal(await page.inputValue("select[name=DayOfWeek]"), "Monday");
  await Promise.all([page.waitForNavigation(), page.selectOption("select[name=SchedulePage]", "RunMonthly")]);
  await page.waitForSelector("select[name=calendar]");
  await page.selectOption("select[name=calendar]", "15");
  await shot(page, "5-edit-monthly");
  await page.click("#next");
  await page.waitForSelector("#summary");
  assert.equal(await page.textContent("#recurrence"), "Monthly");
  await page.click("#save");
  await page.waitForSelector("#saved");
  await page.click("#toJobList");
  await page.waitForSelector("#jobTable");
  rows = await jobRows(page);
  assert.equal(rows.length, 1, rows.join("\n"));
  assert.match(rows[0], /Monthly run/);
  await shot(page, "6-job-list-edited");

  // A running job (status 1) shows disabled links.
  const jobs = oxconfig("jobs").split("\n").filter((l) => l.includes("alice"));
  assert.equal(jobs.length, 1, jobs.join("\n"));
  const jobName = jobs[0].split(" status=")[0];
  oxconfig("job", "status", jobName, "1");
  await page.reload();
  assert.equal(await page.locator("#jobTable img[src$='edit_disabled.gif']").count(), 1);
  assert.equal(await page.locator("#jobTable img[src$='delete_disabled.gif']").count(), 1);
  await shot(page, "7-job-running");
  oxconfig("job", "status", jobName, "0");
  await page.reload();

  page.once("dialog", (d) => d.accept());
  await page.click("#jobTable a.smalllink:has-text('Delete')");
  await page.waitForSelector("#jobTable");
  assert.equal((await jobRows(page)).length, 0);
  assert.ok(!oxconfig("jobs").includes(jobName));
  assert.equal(oxconfig("tree", jobName).trim(), "");
  await shot(page, "8-job-deleted");
  await page.context().close();
});

test("other users' jobs stay hidden and unchangeable", async () => {
  // Alice (administrator) sees Bob's job only with "view all", marked with its author.
  const alice = await pageAs(env.COOKIE_ALICE);
  await alice.goto(`${cgi}?Page=Refresh`);
  assert.equal((await jobRows(alice)).length, 0);
  await alice.check("input[name=viewAllJobs]");
  await alice.waitForURL(/viewAll=true/);
  const rows = await jobRows(alice);
  assert.equal(rows.length, 1);
  assert.match(rows[0], /by\s+DOMAIN\\bob/);
  assert.ok(rows[0].includes("Bob&apos;s <i>traffic</i>"), rows[0]);
  await shot(alice, "9-admin-view-all");

  // Carol (no administrator) never sees it, even asking for all jobs.
  const carol = await pageAs(env.COOKIE_CAROL);
  await carol.goto(`${cgi}?Page=Refresh&viewAll=true`);
  assert.equal((await jobRows(carol)).length, 0);
  assert.equal(await carol.locator("input[name=viewAllJobs]").count(), 0);

  // Carol's own context cannot delete Bob's job; a link without a context cannot either.
  const href = await carol.getAttribute("#refresh", "href");
  const context = new URL(href, base).searchParams.get("ContextId");
  await carol.goto(`${cgi}?Action=Delete&JobName=${encodeURIComponent(env.BOB_JOB)}&ContextId=${context}`);
  assert.match(await carol.textContent("#errorText"), /may not change this job/);
  await shot(carol, "10-refused-delete");
  await carol.goto(`${cgi}?Action=Delete&JobName=${encodeURIComponent(env.BOB_JOB)}`);
  assert.match(await carol.textContent("#errorText"), /expired or belongs to another session/);
  // Alice's context used with Carol's cookie is no context at all.
  const aliceContext = new URL(await alice.getAttribute("#refresh", "href"), base).searchParams.get("ContextId");
  await carol.goto(`${cgi}?Action=ClearLog&ContextId=${aliceContext}`);
  assert.match(await carol.textContent("#errorText"), /expired or belongs to another session/);
  assert.ok(oxconfig("jobs").includes(env.BOB_JOB));

  // No cookie, or a forged one: not logged on.
  const nobody = await pageAs("v1.Ym9i.9999999999.AAAA");
  await nobody.goto(`${cgi}?Page=Refresh`);
  assert.match(await nobody.textContent("#errorText"), /not logged on/);
  await shot(nobody, "11-not-logged-on");
  await Promise.all([alice.context().close(), carol.context().close(), nobody.context().close()]);
});

test("the audit log shows the user's runs and clears", async () => {
  oxconfig("audit", "add", "Monthly sales", "6", "DOMAIN\\alice", "2026-12-01 06:00", "2026-12-01 06:02");
  oxconfig("audit", "add", "Bob's report", "7", "DOMAIN\\bob", "2026-12-01 07:00", "2026-12-01 07:01");
  const page = await pageAs(env.COOKIE_ALICE);
  await page.goto(`${cgi}?Page=Refresh`);
  const audit = await page.locator("#auditTable").innerText();
  assert.match(audit, /Monthly sales/);
  assert.match(audit, /Completed/);
  assert.doesNotMatch(audit, /Bob's report/);
  assert.equal(await page.getAttribute("#clearLog", "disabled"), null);
  await shot(page, "12-audit-log");
  await page.click("#clearLog");
  await page.waitForSelector("#auditTable");
  assert.doesNotMatch(await page.locator("#auditTable").innerText(), /Monthly sales/);
  assert.notEqual(await page.getAttribute("#clearLog", "disabled"), null);
  assert.match(oxconfig("audit"), /Bob's report/);
  await shot(page, "13-audit-cleared");
  await page.context().close();
});

test("stalled, flooding and oversized clients cost only their own requests", async () => {
  const net = await import("node:net");
  const { port } = new URL(base);
  // 200 clients that send half a request and go silent.
  const idle = await Promise.all(Array.from({ length: 200 }, () => new Promise((resolve) => {
    const s = net.connect(Number(port), "127.0.0.1", () => { s.write("GET /Oxlumen/cgi-bin/OxCgiVantrelSchedule.exe?Pa"); resolve(s); });
    s.on("error", () => resolve(s));
  })));
  const headers = { Cookie: `UserName=${env.COOKIE_ALICE}` };
  try {
    const list = await fetch(`${cgi}?Page=Refresh`, { headers });
    assert.equal(list.status, 200);
    // Oversized and malformed requests get an error page, never a crash.
    const huge = await fetch(`${cgi}?Page=Refresh&x=${"a".repeat(20000)}`, { headers });
    assert.ok([400, 414, 431].includes(huge.status), String(huge.status));
    const body = await fetch(cgi, { method: "POST", headers: { ...headers, "Content-Type": "application/x-www-form-urlencoded" },
                                    body: "ReportName=" + "b".repeat(300 * 1024) });
    assert.equal(body.status, 413);
    for (const q of ["Page=Refresh&x=%00", "Page=Refresh&x=%C3%28", "Action=Edit&JobName=..%2f..%2fetc",
                     "Action=Delete&JobName=%2F&ContextId=0123456789abcdef0123456789abcdef"]) {
      const r = await fetch(`${cgi}?${q}`, { headers });
      assert.ok(r.status === 400 || r.status === 403, `${q}: ${r.status}`);
      // Our error page, or the web server's own refusal before the program runs.
      assert.match(await r.text(), /id="errorText"|<h1>400 Bad Request<\/h1>/, q);
    }
    // lighttpd hands a broken escape on as "%25..."; the program then sees plain data.
    for (const q of ["Page=Refresh&x=%zz", "Page=Refresh&x=%4"]) {
      const r = await fetch(`${cgi}?${q}`, { headers });
      assert.ok(r.status === 200 || r.status === 400, `${q}: ${r.status}`);
    }
    const many = await fetch(`${cgi}?${Array.from({ length: 300 }, (_, i) => `k${i}=1`).join("&")}`, { headers });
    assert.equal(many.status, 413);
  } finally {
    for (const s of idle) s.destroy();
  }
});
