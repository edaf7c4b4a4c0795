#!/usr/bin/python3
"""Loads an HTML report in headless Chromium and checks what a reader would see.

- The page is at most --max-bytes and refers to nothing outside itself (no
  src, outside href, url() other than #id, @import or link).
- Its DOM, once loaded, has exactly the expected number of heat-map cells
  (rect elements of class "cell"), its own script ran to the end, and the
  effects tables sort by each column both ways (checked by a script added to
  a copy of the page).
- The browser logged no console message (an error, an uncaught exception, a
  failed load); every host name fails to resolve, so nothing is fetched.
- A screenshot is not blank: the PNG, decoded here, has many colours and
  enough pixels that are not the background.

Exit status: 0 passed, 1 failed, 77 no Chromium on this machine (skipped).
Standard library only.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIPPED = 77

BROWSERS = ("chromium", "chromium-headless-shell", "chromium-browser", "google-chrome")

# Clicks every column title of every effects table twice and checks the
# order of the keys each time: ascending then descending, rows without a
# number last both ways. The verdict goes on the root element.
SORT_CHECK = """
<script>
(function () {
  var problems = [];
  function keys(table, col) {
    return Array.prototype.map.call(table.tBodies[0].rows, function (r) {
      var v = r.cells[col].getAttribute('data-key');
      return v === '' ? NaN : Number(v);
    });
  }
  function ordered(values, up) {
    var seenMissing = false;
    for (var k = 0; k < values.length; ++k) {
      if (isNaN(values[k])) { seenMissing = true; continue; }
      if (seenMissing) return false;
      if (k > 0 && !isNaN(values[k - 1]) &&
          (up ? values[k - 1] > values[k] : values[k - 1] < values[k])) return false;
    }
    return true;
  }
  var tables = document.querySelectorAll('table.effects');
  if (tables.length === 0) problems.push('no effects table');
  tables.forEach(function (table, t) {
    var rows = table.tBodies[0].rows.length;
    var heads = table.tHead.rows[0].cells;
    for (var col = 0; col < heads.length; ++col) {
      [true, false].forEach(function (up) {
        heads[col].querySelector('button').click();
        if (!ordered(keys(table, col), up) || table.tBodies[0].rows.length !== rows)
          problems.push('table ' + (t + 1) + ' column ' + (col + 1) + (up ? ' ascending' : ' descending'));
      });
    }
  });
  document.documentElement.setAttribute('data-sort-check', problems.length ? problems.join('; ') : 'ok');
})();
</script>
"""

# The page itself writes nothing to the console, and Chromium's log does not
# say a message's level ('INFO:CONSOLE:5] "..."' for console.error and for an
# uncaught exception alike): any console line fails.
CONSOLE_MESSAGE = re.compile(r":CONSOLE[:(]|Uncaught|Failed to load resource")


def find_browser():
    named = os.environ.get("CHROMIUM")
    if named:
        return shutil.which(named)
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    return None


def run_browser(browser, profile, args, url):
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
               "--host-resolver-rules=MAP * ~NOTFOUND", "--hide-scrollbars"] + args + [url]
    try:
        done = subprocess.run(command, capture_output=True, timeout=240)
    except subprocess.TimeoutExpired:
        return -1, "", "Chromium did not finish within 240 s"
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def console_errors(log):
    return [line for line in log.splitlines() if CONSOLE_MESSAGE.search(line)]


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    """Width, height, channels and the unfiltered rows of an 8-bit,
    non-interlaced greyscale, RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError("PNG kind not handled: depth %d, colour type %d, interlace %d"
                         % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                up_left = previous[i - channels] if i >= channels else 0
                line[i] = (line[i] + paeth(left, previous[i], up_left)) & 255
        elif kind != 0:
            raise ValueError("PNG filter %d unknown" % kind)
        rows.append(line)
        previous = line
    return width, height, channels, rows


def screenshot_problems(path, min_colours=16, min_ink=0.01):
    with open(path, "rb") as f:
        width, height, channels, rows = decode_png(f.read())
    colours, ink, total = set(), 0, 0
    background = bytes(rows[0][:3] if channels >= 3 else rows[0][:1])
    for line in rows:
        for x in range(0, width * channels, channels):
            pixel = bytes(line[x:x + min(channels, 3)])
            colours.add(pixel)
            ink += pixel != background
            total += 1
    summary = "%dx%d, %d colours, %.1f%% not background" % (width, height, len(colours), 100.0 * ink / total)
    problems = []
    if len(colours) < min_colours or ink < min_ink * total:
        problems.append("screenshot looks blank: " + summary)
    return summary, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page")
    expected = parser.add_mutually_exclusive_group(required=True)
    expected.add_argument("--cells", type=int, help="heat-map cells the page must have")
    expected.add_argument("--cells-file", help="a file holding that number")
    parser.add_argument("--screenshot", help="where to keep the PNG (default: a temporary file)")
    parser.add_argument("--window", default="1280,1600", help="screenshot size, W,H")
    parser.add_argument("--max-bytes", type=int, default=8_000_000)
    args = parser.parse_args()

    browser = find_browser()
    if browser is None:
        tried = os.environ.get("CHROMIUM") or ", ".join(BROWSERS)
        print("SKIPPED: no Chromium found (tried %s; CHROMIUM names another). Debian: apt-get install "
              "chromium-headless-shell" % tried)
        return SKIPPED
    cells = args.cells if args.cells is not None else int(open(args.cells_file).read().strip())

    problems = []
    page = os.path.abspath(args.page)
    size = os.path.getsize(page)
    html = open(page, encoding="utf-8").read()
    if size > args.max_bytes:
        problems.append("page of %d bytes, more than %d" % (size, args.max_bytes))
    outside = re.findall(r'\b(?:src|href)\s*=\s*"(?!#)[^"]*"|url\(\s*[\'"]?(?!#)[^)]*\)|@import|<link\b', html)
    if outside:
        problems.append("page refers outside itself: %s" % outside[:3])
    if html.count("</body>") != 1:
        problems.append("page has %d </body>" % html.count("</body>"))

    with tempfile.TemporaryDirectory() as scratch:
        checked = os.path.join(scratch, "page.html")
        with open(checked, "w", encoding="utf-8") as f:
            f.write(html.replace("</body>", SORT_CHECK + "</body>"))
        status, dom, log = run_browser(browser, os.path.join(scratch, "profile-dom"),
                                       ["--dump-dom"], "file://" + checked)
        if status != 0 or "</html>" not in dom:
            problems.append("--dump-dom: status %d, %d bytes of DOM" % (status, len(dom)))
        problems += ["console (DOM load): " + e for e in console_errors(log)]
        found = len(re.findall(r'<rect\b[^>]*\bclass="cell"', dom))
        if found != cells:
            problems.append("heat map has %d cells, expected %d" % (found, cells))
        if 'data-ready="1"' not in dom:
            problems.append("the page's script did not run to its end")
        sort = re.search(r'data-sort-check="([^"]*)"', dom)
        if not sort or sort.group(1) != "ok":
            problems.append("sorting: " + (sort.group(1) if sort else "the check did not run"))

        png = args.screenshot or os.path.join(scratch, "page.png")
        if os.path.exists(png):
            os.remove(png)
        status, _, log = run_browser(browser, os.path.join(scratch, "profile-shot"),
                                     ["--screenshot=" + os.path.abspath(png), "--window-size=" + args.window],
                                     "file://" + page)
        problems += ["console (screenshot): " + e for e in console_errors(log)]
        if status != 0 or not os.path.exists(png):
            problems.append("--screenshot: status %d, no PNG" % status)
            summary = "none"
        else:
            summary, blank = screenshot_problems(png)
            problems += blank

    print("%s: %d bytes, %d heat-map cells (expected %d), screenshot %s" %
          (os.path.basename(page), size, found, cells, summary))
    for p in problems:
        print("FAILED: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
