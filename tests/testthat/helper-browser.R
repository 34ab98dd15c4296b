# Headless Chromium for the tests that open the report and the site. The
# browser is found from the option `tarnwick.chromium`, the environment
# variable CHROMIUM (or CHROME_BIN), or on the PATH; "" when there is none.
find_chromium <- function() {
  given <- c(getOption("tarnwick.chromium", ""), Sys.getenv("CHROMIUM"),
             Sys.getenv("CHROME_BIN"))
  given <- given[nzchar(given)]
  if (length(given)) return(if (file.exists(given[1L])) given[1L] else "")
  found <- Sys.which(c("chromium", "chromium-browser", "google-chrome",
                       "google-chrome-stable"))
  found <- found[nzchar(found)]
  if (length(found)) unname(found[1L]) else ""
}

skip_without_chromium <- function() {
  if (!nzchar(find_chromium())) {
    skip(paste("no Chromium found (set CHROMIUM or the option",
               "tarnwick.chromium to its path)"))
  }
}

# Runs Chromium headless on `url` with `args`, in a profile folder of its
# own, and returns what it wrote on standard output. The sandbox cannot run
# as root, so only then is it switched off.
run_chromium <- function(url, args, timeout = 60) {
  profile <- tempfile("chromium-profile-")
  dir.create(profile)
  on.exit(unlink(profile, recursive = TRUE), add = TRUE)
  root <- identical(Sys.info()[["effective_user"]], "root")
  flags <- c("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", paste0("--user-data-dir=", profile),
             if (root) "--no-sandbox", args, url)
  out <- tempfile()
  on.exit(unlink(out), add = TRUE)
  status <- system2(find_chromium(), flags, stdout = out, stderr = FALSE,
                    timeout = timeout)
  if (!identical(as.integer(status), 0L)) {
    stop("Chromium exited with status ", status, " on ", url, call. = FALSE)
  }
  paste(readLines(out, warn = FALSE), collapse = "\n")
}

# A script run first in the page: it records errors (script errors,
# console.error calls, resources that fail to load) and, a moment after the
# page has loaded, writes what it found into the page as JSON, which
# --dump-dom then returns: the images and whether each loaded, the requests
# made to other hosts, the local files the page links to, the errors, and
# the number of table widgets drawn.
page_probe <- '<script>
(function () {
  var errors = [];
  var original = console.error;
  console.error = function () {
    errors.push(Array.prototype.map.call(arguments, String).join(" "));
    return original.apply(console, arguments);
  };
  window.addEventListener("error", function (e) {
    var t = e.target || {};
    errors.push(e.message || ("failed to load " + (t.src || t.href || t.tagName)));
  }, true);
  window.addEventListener("unhandledrejection", function (e) {
    errors.push("unhandled rejection: " + e.reason);
  });
  window.addEventListener("load", function () {
    setTimeout(function () {
      var images = Array.prototype.map.call(document.images, function (img) {
        return {src: img.src.slice(0, 120), loaded: img.complete && img.naturalWidth > 0};
      });
      var remote = performance.getEntriesByType("resource").map(function (r) {
        return r.name;
      }).filter(function (n) { return /^https?:/.test(n); });
      var links = Array.prototype.map.call(
        document.querySelectorAll("a[href], link[href], img[src], script[src]"),
        function (e) { return e.href || e.src; }
      ).filter(function (u) { return /^file:/.test(u); });
      var out = document.createElement("pre");
      out.id = "tarnwick-probe";
      out.textContent = JSON.stringify({images: images, errors: errors,
        remote: remote, links: links, widgets: document.querySelectorAll(".dataTables_wrapper").length,
        title: document.title});
      document.body.appendChild(out);
    }, 1000);
  });
})();
</script>'

# Opens an HTML file in the browser with the probe and returns what the
# probe found, as a list.
probe_page <- function(file) {
  html <- paste(readLines(file, warn = FALSE, encoding = "UTF-8"),
                collapse = "\n")
  # Right after the opening head tag, whatever shares its line.
  at <- regexpr("<head[^>]*>", html)
  if (at < 0) stop("No head element in ", file)
  end <- at + attr(at, "match.length") - 1L
  probed <- tempfile(fileext = ".html", tmpdir = dirname(file))
  on.exit(unlink(probed), add = TRUE)
  writeLines(paste0(substr(html, 1L, end), page_probe,
                    substr(html, end + 1L, nchar(html))), probed,
             useBytes = TRUE)
  dom <- run_chromium(paste0("file://", normalizePath(probed)),
                      c("--run-all-compositor-stages-before-draw",
                        "--virtual-time-budget=15000", "--dump-dom"))
  json <- regmatches(dom, regexpr('(?s)<pre id="tarnwick-probe">.*?</pre>', dom,
                                  perl = TRUE))
  if (length(json) == 0L) stop("The page probe found nothing in ", file)
  json <- sub('^<pre id="tarnwick-probe">', "", sub("</pre>$", "", json))
  json <- gsub("&quot;", "\"", gsub("&lt;", "<", gsub("&gt;", ">", json)))
  found <- jsonlite::fromJSON(gsub("&amp;", "&", json), simplifyVector = FALSE)
  # Links of the page to itself name the probed copy: give them the page.
  found$links <- lapply(found$links, function(link) {
    sub(basename(probed), basename(file), link, fixed = TRUE)
  })
  found
}

# Screenshot of the first screen of a page.
screenshot_page <- function(file, png) {
  run_chromium(paste0("file://", normalizePath(file)),
               c("--window-size=1280,900", "--hide-scrollbars",
                 "--virtual-time-budget=5000",
                 paste0("--screenshot=", normalizePath(png, mustWork = FALSE))))
  invisible(png)
}

# The local files that a probed page links to (links, styles, scripts,
# images) and that do not exist; a link to a folder stands for its index.
missing_local_links <- function(found) {
  links <- unique(unlist(found$links))
  if (length(links) == 0L) return(character())
  paths <- vapply(sub("[?#].*$", "", sub("^file://", "", links)),
                  utils::URLdecode, character(1), USE.NAMES = FALSE)
  paths <- ifelse(dir.exists(paths), file.path(paths, "index.html"), paths)
  unique(links[!file.exists(paths)])
}
