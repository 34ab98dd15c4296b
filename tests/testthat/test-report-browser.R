# The report and the documentation site opened in a real browser (headless
# Chromium): every page renders with its figures loaded, no local link is
# broken and no script fails. The screenshot of the report's first screen
# is kept in tests/testthat/_output for a person to look at.

output_dir <- function() {
  dir <- testthat::test_path("_output")
  dir.create(dir, showWarnings = FALSE)
  dir
}

# Asserts what the page probe found in a page.
expect_page_renders <- function(found, page) {
  loaded <- vapply(found$images, function(i) isTRUE(i$loaded), logical(1))
  expect_true(all(loaded), label = paste("every image of", page, "loaded"))
  expect_identical(unlist(found$errors), NULL,
                   label = paste("the errors of", page))
  expect_identical(unlist(found$remote), NULL,
                   label = paste("requests to other hosts from", page))
}

test_that("the report of an unconverged fit renders in Chromium with every figure", {
  skip_without_chromium()
  skip_if_not(rmarkdown::pandoc_available("1.12.3"), "pandoc is not installed")
  fit <- fit_fixture(chains = 2, samples = 10)
  fit$humans$year <- c(2001, 2001, 2002, 2002, 2002)
  file <- file.path(output_dir(), "report.html")
  unconverged_ok(attribution_report(fit, file, covariate = "year",
                                    groups = list(Farm = c("Cattle", "Chicken")),
                                    attribution = list(burnin = 20)))
  found <- probe_page(file)
  expect_identical(found$title, "Source attribution report")
  expect_gte(length(found$images), 6L)
  expect_page_renders(found, "the report")
  # The per-case table is drawn as a sortable table where DT is installed.
  expect_identical(found$widgets,
                   if (requireNamespace("DT", quietly = TRUE)) 1L else 0L)
  expect_identical(missing_local_links(found), character())
  png <- file.path(output_dir(), "report-first-screen.png")
  unlink(png)
  screenshot_page(file, png)
  expect_gt(file.size(png), 10000)
})

test_that("every page of the documentation site renders in Chromium", {
  skip_without_chromium()
  site <- Sys.getenv("TARNWICK_SITE", "")
  if (!nzchar(site)) {
    root <- testthat::test_path("..", "..", "docs")
    site <- if (dir.exists(root)) root else ""
  }
  if (!nzchar(site) || !file.exists(file.path(site, "index.html"))) {
    skip("the site has not been built (make site-test builds and checks it)")
  }
  pages <- list.files(site, pattern = "\\.html$", recursive = TRUE,
                      full.names = TRUE)
  # The redirect pages of a built site hold no content of their own.
  pages <- pages[!grepl("(^|/)(404)\\.html$", pages)]
  expect_true(all(c("index.html", "news/index.html", "reference/index.html",
                    "articles/tarnwick.html", "articles/pipelines.html") %in%
                    sub(paste0("^", normalizePath(site), "/"), "",
                        normalizePath(pages))))
  for (page in pages) {
    found <- probe_page(page)
    expect_page_renders(found, page)
    expect_identical(missing_local_links(found), character(),
                     label = paste("the broken local links of", page))
  }
  screenshot_page(file.path(site, "index.html"),
                  file.path(output_dir(), "site-home.png"))
})
