# Generators of fuzz cases: random and adversarial arguments for the two
# native routines and for the package's exported R functions.
#
# A case is a plain list (target, args, options, interrupt, note) that holds
# every value it passes, so a saved case replays without this file.

# ---------------------------------------------------------------------------
# Small random helpers

coin <- function(p = 0.5) stats::runif(1) < p
pick <- function(x) x[[sample.int(length(x), 1L)]]
# One of the alternatives, chosen with the given weights.
choose <- function(...) {
  alternatives <- list(...)
  weights <- as.numeric(names(alternatives))
  alternatives[[sample.int(length(alternatives), 1L, prob = weights)]]
}
huge_ids <- c(.Machine$integer.max, .Machine$integer.max - 1L, 2^30, 2^30 - 1, 1e9,
              5e8, 123456789, 65536, 1e5)

# ---------------------------------------------------------------------------
# Values of the wrong kind, for any argument

weird_values <- list(
  function() NULL,
  function() NA,
  function() NA_integer_,
  function() NA_real_,
  function() NA_character_,
  function() NaN,
  function() Inf,
  function() -Inf,
  function() 0L,
  function() -1L,
  function() 0,
  function() -0.5,
  function() 2.7,
  function() 1e308,
  function() -1e308,
  function() 5e-324,
  function() .Machine$integer.max,
  function() -.Machine$integer.max,
  function() 2^31,
  function() 2^53 + 2,
  function() 1e10,
  function() TRUE,
  function() c(TRUE, NA),
  function() "",
  function() "a",
  function() "Human",
  function() c("host", "a"),
  function() character(0),
  function() integer(0),
  function() numeric(0),
  function() logical(0),
  function() list(),
  function() list(1),
  function() list(NULL, NA),
  function() list(a = 1, b = "x"),
  function() 1 + 2i,
  function() as.raw(0:3),
  function() factor(c("a", "b", NA)),
  function() ordered(c("lo", "hi")),
  function() data.frame(),
  function() data.frame(x = 1:3, y = c("a", "b", "c")),
  function() matrix(numeric(0), 0, 0),
  function() matrix(NA, 2, 2),
  function() matrix(0, 0, 3),
  function() matrix(1, 3, 0),
  function() matrix(list(1, "a", NULL, 2), 2),
  function() matrix(c("1", "2", "3", "4"), 2),
  function() array(1, c(2, 2, 2)),
  function() structure(1:6, dim = 6L),
  function() seq_len(10),
  function() stats::rnorm(5),
  function() -(1:4),
  function() rep(NA_real_, 4),
  function() c(1, NaN, Inf, -Inf),
  function() seq_len(2e5),
  function() letters,
  function() function(x) x,
  function() quote(x),
  function() quote(stop("evaluated")),
  function() new.env(),
  function() ~ x,
  function() expression(1 + 1),
  function() as.pairlist(list(a = 1)),
  function() methods::new("externalptr"),
  function() Sys.Date(),
  function() I(list(1, 2)),
  function() structure(list(), class = "tarnwick_fit"),
  function() structure(list(), class = "tarnwick_isolates"),
  function() structure(list(), class = "tarnwick_attribution"),
  function() structure(list(), class = "tarnwick_priors"),
  function() structure(list(1), class = c("error", "condition")),
  function() structure(1:3, class = "nonsense")
)
weird <- function() pick(weird_values)()

# ---------------------------------------------------------------------------
# Structural damage to a valid value

# Changes the storage type, keeping the shape where R can.
retype <- function(x) {
  d <- dim(x)
  y <- switch(pick(c("double", "character", "logical", "complex", "raw", "list", "factor")),
    double = as.double(x) + choose(`3` = 0, `1` = 0.75, `1` = NaN),
    character = as.character(x),
    logical = as.logical(x),
    complex = as.complex(x),
    raw = suppressWarnings(as.raw(pmax(0, pmin(255, as.double(x))))),
    list = as.list(x),
    factor = factor(x))
  if (!is.null(d) && !is.factor(y)) dim(y) <- d
  y
}

# Damage to a matrix or vector: shape, type, entries or attributes.
damage <- function(x, bad_entries = c(NA, -1, .Machine$integer.max, 1e9, NaN, Inf)) {
  n <- length(x)
  switch(pick(c("entries", "entries", "entries", "type", "shape", "rows", "cols", "attrs",
                "weird", "wrap", "altrep")),
    entries = {
      if (n == 0) return(x)
      k <- sample.int(n, min(n, sample.int(3, 1)))
      value <- pick(bad_entries)
      if (is.integer(x) && (is.nan(value) || is.infinite(value) || abs(value) > .Machine$integer.max)) {
        x <- x + 0
      }
      x[k] <- value
      x
    },
    type = retype(x),
    shape = switch(pick(c("drop", "t", "array", "flat")),
      drop = as.vector(x),
      t = if (is.matrix(x)) t(x) else matrix(x, 1),
      array = if (n > 0) array(x, c(1, dim(x) %||% n)) else array(x, c(0, 0, 0)),
      flat = structure(as.vector(x), dim = n)),
    rows = if (is.matrix(x)) x[seq_len(min(nrow(x), pick(c(0, 1, seq_len(nrow(x)))))), , drop = FALSE] else x[0],
    cols = if (is.matrix(x)) x[, seq_len(min(ncol(x), pick(c(0, 1, 2, seq_len(ncol(x)))))), drop = FALSE] else x[1],
    attrs = structure(x, names = if (is.null(dim(x))) rep("n", n), class = pick(list(NULL, "foo", "data.frame"))),
    weird = weird(),
    wrap = list(x),
    altrep = if (is.integer(x) && n > 0) {
      y <- seq.int(0L, length.out = n)
      if (!is.null(dim(x))) dim(y) <- dim(x)
      y
    } else x)
}

# ---------------------------------------------------------------------------
# The isolate table of the native routine

# A well-formed table: ST id, allele ids, group id (0 = human).
valid_table <- function(n = NULL, nloc = NULL, ng = NULL) {
  n <- n %||% choose(`6` = sample(1:40, 1), `2` = sample(41:400, 1), `1` = sample(401:3000, 1))
  nloc <- nloc %||% sample(1:6, 1)
  ng <- ng %||% sample(1:5, 1)
  group <- sample(0:ng, n, replace = TRUE)
  alleles <- matrix(sample(0:choose(`3` = 3L, `1` = 12L), n * nloc, replace = TRUE), n)
  profile <- do.call(paste, c(as.data.frame(alleles), sep = "-"))
  st <- match(profile, unique(profile)) - 1L
  table <- cbind(st, alleles, group)
  storage.mode(table) <- "integer"
  dimnames(table) <- NULL
  table
}

# A table with one of the ways a table can be unusual or wrong.
twisted_table <- function() {
  t <- valid_table()
  n <- nrow(t)
  last <- ncol(t)
  kind <- choose(`6` = "valid", `2` = "huge_st", `2` = "huge_allele", `2` = "huge_group",
                 `1` = "many_groups", `2` = "all_human", `2` = "no_human",
                 `2` = "single_isolate", `2` = "gaps", `2` = "negative_group",
                 `1` = "negative_id", `1` = "na", `2` = "same_st_other_profile",
                 `1` = "one_row", `1` = "few_columns", `1` = "zero_rows", `1` = "double",
                 `1` = "fractional", `3` = "damage", `1` = "big_distinct",
                 `2` = "many_loci", `3` = "example")
  t <- switch(kind,
    valid = t,
    huge_st = { t[sample.int(n, 1), 1] <- pick(huge_ids); t },
    huge_allele = { t[sample.int(n, 1), pick(2:(last - 1))] <- pick(huge_ids); t },
    huge_group = { t[sample.int(n, 1), last] <- pick(huge_ids); t },
    many_groups = { t[, last] <- sample(0:sample(c(50, 500, 3000), 1), n, TRUE); t },
    all_human = { t[, last] <- 0L; t },
    no_human = { t[, last] <- pmax(1L, t[, last]); t },
    single_isolate = { t[, last] <- 0L; t[1, last] <- 1L; if (n > 2) t[2, last] <- 2L; t },
    gaps = { t[, last] <- t[, last] * sample(c(2L, 5L, 100L), 1); t },
    negative_group = { t[sample.int(n, max(1, n %/% 2)), last] <- -sample(1:3, 1); t },
    negative_id = { t[sample.int(n, 1), pick(seq_len(last - 1))] <- -sample(c(1, 1e9), 1); t },
    na = { t[sample.int(length(t), 1)] <- NA; t },
    same_st_other_profile = { t[, 1] <- sample(0:2, n, TRUE); t },
    one_row = t[1, , drop = FALSE],
    few_columns = t[, seq_len(sample(0:2, 1)), drop = FALSE],
    zero_rows = t[0, , drop = FALSE],
    double = t + 0,
    fractional = t + choose(`1` = 0.5, `1` = -0.5, `1` = 0.999),
    damage = damage(t),
    big_distinct = valid_table(n = 2000 + sample.int(3000, 1), nloc = 8, ng = 3),
    many_loci = {
      m <- valid_table(n = sample(50:400, 1), nloc = sample(20:60, 1), ng = sample(2:4, 1))
      m[, 2:(ncol(m) - 1)] <- m[, 2:(ncol(m) - 1)] %% 2L
      m
    },
    example = example_rows())
  list(table = t, note = kind)
}

# Rows of the example data as the R interface prepares them (typed at 40
# loci, three sources), when the fixtures could read it.
example_rows <- function() {
  full <- fuzz_example$table
  if (is.null(full)) return(valid_table())
  rows <- sort(sample.int(nrow(full), sample(c(30:300, 1000), 1)))
  table <- unname(full[rows, , drop = FALSE])
  if (coin(0.3)) table <- table[, c(1, sample(2:41, sample(1:39, 1)), 42), drop = FALSE]
  table
}
fuzz_example <- new.env()

groups_of <- function(table) {
  if (!is.matrix(table) || ncol(table) < 1 || !is.numeric(table) || length(table) == 0) return(2L)
  g <- suppressWarnings(max(table[, ncol(table)], na.rm = TRUE))
  if (!is.finite(g) || g < 0 || g > 5000) return(2L)
  as.integer(g)
}

valid_design <- function(ng) {
  choose(`3` = diag(1, ng), `2` = matrix(1, ng, 1),
         `1` = matrix(stats::rexp(ng * 3), ng, 3),
         `1` = matrix(sample(0:1, ng * 2, TRUE), ng, 2))
}

design <- function(ng) {
  d <- valid_design(ng)
  choose(`2` = d,
         `1` = damage(d, c(NA, -1, 0, Inf, NaN, 1e308)),
         `1` = matrix(0, ng, 1),
         `1` = valid_design(max(0L, ng + pick(c(-1L, 1L, 5L)))),
         `1` = matrix(1, ng, sample(c(0, 200), 1)),
         `1` = weird())
}

shape_pair <- function() {
  choose(`3` = stats::rexp(2),
         `1` = c(1e-300, 1), `1` = c(1e300, 1e300), `1` = c(1e-8, 1e-8),
         `2` = damage(c(1, 1), c(NA, 0, -1, Inf, NaN)), `1` = c(1, 1, 1),
         `1` = weird())
}

count_arg <- function(small) {
  choose(`3` = small,
         `1` = pick(list(0L, 1L, NA_integer_, -1L, .Machine$integer.max, 1e9, 2^31, 1e10,
                         -2^31, 2.9, -0.5, "3", TRUE, c(2L, 3L), integer(0), list(2L),
                         NULL, Inf, NaN, 3 + 0i)),
         `1` = weird())
}

native_island_case <- function() {
  table <- twisted_table()
  ng <- groups_of(table$table)
  args <- list(table$table, 1, c(1, 1), c(1, 1), valid_design(ng), valid_design(ng),
               sample(0:8, 1), sample(0:4, 1), sample(0:4, 1))
  # Most calls get past the argument checks into the model and the sampler,
  # with at most a few arguments out of the ordinary.
  hits <- choose(`5` = 0L, `4` = 1L, `2` = 2L, `1` = 4L)
  for (k in sample(2:9, hits)) {
    args[[k]] <- switch(k - 1L,
      choose(`1` = stats::rexp(1), `1` = 1e-300, `1` = 1e300, `1` = numeric(0),
             `1` = c(2, NA), `1` = NaN, `1` = weird()),
      shape_pair(), shape_pair(), design(ng), design(ng),
      count_arg(sample(0:8, 1)), count_arg(sample(0:4, 1)), count_arg(sample(0:4, 1)))
  }
  note <- table$note
  long <- choose(`30` = "none", `1` = "samples", `1` = "thin", `1` = "burnin", `1` = "all")
  if (long != "none") {
    big <- pick(list(.Machine$integer.max, .Machine$integer.max - 1L, 1e9, 3e8, 5e7, 1e6))
    if (long %in% c("samples", "all")) args[[7]] <- big
    if (long %in% c("thin", "all")) args[[9]] <- big
    if (long %in% c("burnin", "all")) args[[8]] <- big
    note <- paste(note, "long", long)
  }
  if (coin(0.02)) {
    args <- if (coin()) args[-9] else c(args, list(1L))
    note <- paste(note, "arity")
  }
  # The R layer's chain routine takes the thread count and the evaluator as
  # values; a share of the calls goes through it.
  if (coin(0.3) && length(args) == 9L) {
    threads <- choose(`6` = sample(1:4, 1), `1` = pick(list(0L, -1L, NA_integer_, 1e9, "x", 256L, 2.5, c(2L, 3L))))
    evaluator <- choose(`6` = "fast", `2` = "straightforward", `1` = pick(list("x", NA_character_, 1, NULL)))
    return(list(target = "native_chain", args = c(args, list(NULL, threads, evaluator)),
                note = paste(note, "chain")))
  }
  list(target = "native_island", args = args, note = note)
}

# ---------------------------------------------------------------------------
# The stand-alone mixture log-likelihood

native_log_lik_case <- function() {
  S <- sample(1:6, 1)
  K <- sample(1:30, 1)
  n <- sample(1:40, 1)
  humans <- cbind(as.numeric(sample.int(K, n, TRUE)), as.numeric(sample(1:5, n, TRUE)))
  table <- matrix(stats::runif(K * S), K, S)
  offsets <- stats::rnorm(K)
  log_odds <- stats::rnorm(S - 1)
  kind <- choose(`4` = "valid", `2` = "row", `1` = "count", `2` = "humans", `2` = "lik",
                 `2` = "offsets", `2` = "table", `2` = "log_odds", `1` = "widths",
                 `1` = "big")
  bad_rows <- c(0, -1, K + 1, NA, NaN, Inf, -Inf, 2^53, 1e300, .Machine$integer.max, 0.5)
  switch(kind,
    row = humans[sample.int(n, 1), 1] <- pick(bad_rows),
    count = humans[sample.int(n, 1), 2] <- pick(c(NA, -1, Inf, NaN, 0, 1e308)),
    humans = humans <- damage(humans, bad_rows),
    lik = NULL,
    offsets = offsets <- damage(offsets, c(NA, Inf, -Inf, NaN, 1e308)),
    table = table <- damage(table, c(NA, -1, Inf, NaN, 0, 1e308)),
    log_odds = log_odds <- choose(`2` = damage(log_odds, c(NA, Inf, -Inf, NaN, 800, -800)),
                                  `1` = stats::rnorm(S + sample(1:5, 1)),
                                  `1` = numeric(0), `1` = rep(1e308, S)),
    widths = { table <- table[, seq_len(max(1, S - 1)), drop = FALSE]; offsets <- offsets[-1] },
    big = {
      K <- 20000
      table <- matrix(stats::runif(K * S), K, S)
      offsets <- stats::rnorm(K)
      humans <- cbind(as.numeric(sample.int(K, 50000, TRUE)), 1)
    })
  lik <- list(offsets, table)
  if (kind == "lik") {
    lik <- choose(`1` = list(), `1` = list(offsets), `1` = c(lik, list(1)),
                  `1` = unlist(lik), `1` = list(table, offsets), `1` = weird(),
                  `1` = list(weird(), table), `1` = list(offsets, weird()),
                  `1` = as.data.frame(table), `1` = list(offsets, as.vector(table)))
  }
  args <- list(humans, lik, log_odds)
  if (coin(0.02)) args <- args[-3]
  list(target = "native_log_lik", args = args, note = kind)
}

# ---------------------------------------------------------------------------
# The R interface: valid values by argument name, plus damage

# Small isolate data: three sources and human cases typed at three loci.
fuzz_data <- function(n = sample(c(8:30, 60, 120), 1)) {
  hosts <- c("Human", "Cattle", "Chicken", "Water")
  host <- c(hosts, sample(hosts, n - 4, TRUE))
  data.frame(
    host = host,
    period = sample(c("early", "late"), n, TRUE),
    st = sample(c(1:6, 2^31 - 1), n, TRUE),
    a = sample(c(1, 2, 3, 2147483647), n, TRUE),
    b = sample(c("x", "y", "z"), n, TRUE),
    c = sample(1:4, n, TRUE),
    stringsAsFactors = FALSE
  )
}

# Damage to a data frame of isolates.
damage_data <- function(d) {
  n <- nrow(d)
  switch(pick(c("na", "missing_code", "no_rows", "one_row", "only_humans", "one_source",
                "one_isolate_source", "factor", "list_column", "huge", "drop_column",
                "weird_column", "tibble_like", "duplicated_names", "big")),
    na = { d[sample.int(n, 1), pick(names(d))] <- NA; d },
    missing_code = { d$b[sample.int(n, 2)] <- "?"; d },
    no_rows = d[0, ],
    one_row = d[1, , drop = FALSE],
    only_humans = { d$host <- "Human"; d },
    one_source = { d$host <- ifelse(d$host == "Human", "Human", "Cattle"); d },
    one_isolate_source = { d$host[d$host == "Water"] <- "Cattle"; d$host[n] <- "Water"; d },
    factor = { d$host <- factor(d$host, levels = c("Water", "Human", "Cattle", "Chicken", "Pig")); d },
    list_column = { d$a <- I(as.list(d$a)); d },
    huge = { d$c <- sample(c(-1, .Machine$integer.max, 1e300, NaN), n, TRUE); d },
    drop_column = d[setdiff(names(d), pick(names(d)))],
    weird_column = { d[[pick(names(d))]] <- rep_len(pick(list(1 + 2i, as.raw(1), TRUE, NA)), n); d },
    tibble_like = structure(d, class = c("tbl_df", "tbl", "data.frame")),
    duplicated_names = { names(d)[2] <- names(d)[4]; d },
    big = {
      m <- 50000
      data.frame(host = sample(c("Human", "Cattle", "Chicken"), m, TRUE),
                 a = sample(c(0, 2147483647, 7), m, TRUE),
                 b = sample(c(2147483646, 1), m, TRUE),
                 c = sample(1:2, m, TRUE))
    })
}

# Structural damage to a list-based object (isolate table, fit, attribution):
# an element somewhere is replaced, removed or retyped.
damage_object <- function(x, depth = 0) {
  if (!is.list(x) || length(x) == 0 || depth > 3) return(damage(x))
  k <- sample.int(length(x), 1)
  what <- pick(c("deeper", "deeper", "replace", "remove", "retype", "class", "names"))
  if (what == "deeper" && is.list(x[[k]])) {
    x[[k]] <- damage_object(x[[k]], depth + 1)
  } else if (what == "remove") {
    x[[k]] <- NULL
  } else if (what == "class") {
    class(x) <- pick(list(NULL, "foo", rev(class(x))))
  } else if (what == "names") {
    names(x) <- NULL
  } else if (what == "retype" && !is.null(x[[k]]) && is.atomic(x[[k]])) {
    x[[k]] <- damage(x[[k]])
  } else {
    x[k] <- list(weird())
  }
  x
}

# Objects made once per run by the real functions, so that cases can pass
# (and damage) results of the package.
make_fixtures <- function() {
  set.seed(99)
  try_quiet <- function(expr) {
    value <- NULL
    utils::capture.output(value <- tryCatch(suppressWarnings(expr), error = function(e) NULL))
    value
  }
  d <- fuzz_data()
  d <- d[rep(seq_len(nrow(d)), length.out = max(24, nrow(d))), ]
  f <- list(data = d)
  f$isolates <- try_quiet(island_isolates(d, source = "host", human = "Human", loci = c("a", "b", "c")))
  f$fit <- try_quiet(fit_island(d, source = "host", human = "Human", loci = c("a", "b", "c"),
                                chains = 2, samples = 6, burnin = 2, thin = 3, seed = 3, target = NULL))
  f$attribution <- if (!is.null(f$fit)) try_quiet(attribute_cases(f$fit, burnin = 20, seed = 4))
  f$attribution_by <- if (!is.null(f$fit)) try_quiet(attribute_cases(f$fit, covariate = "period", burnin = 20, seed = 4))
  f$self <- try_quiet(self_attribution(d, source = "host", human = "Human", loci = c("a", "b", "c"),
                                       chains = 1, samples = 4, burnin = 1, thin = 2, seed = 5, target = NULL,
                                       attribution = list(burnin = 10)))
  f$priors <- try_quiet(island_priors())
  cgf <- try_quiet(utils::read.csv(tarnwick_example("alberta_cgf40")))
  if (!is.null(cgf)) {
    loci <- grep("^cj", names(cgf), value = TRUE)
    example <- try_quiet(island_isolates(cgf, source = "source", human = "Human", loci = loci,
                                         drop_missing = TRUE))
    fuzz_example$table <- example$table
  }
  f
}

# The known objects of the package, each under its class; mostly one that
# the function takes.
fixture_object <- function(fx, fun = "") {
  wanted <- switch(fun,
    case_probabilities = , share_draws = c("attribution", "attribution_by"),
    `posterior::as_draws` = c("fit", "attribution", "attribution_by"),
    `posterior::as_draws_df` = , `posterior::as_draws_array` = , `coda::as.mcmc.list` = "fit",
    c("isolates", "fit", "attribution", "attribution_by", "self", "priors"))
  if (coin(0.2)) wanted <- c("isolates", "fit", "attribution", "attribution_by", "self", "priors")
  objects <- Filter(Negate(is.null), fx[wanted])
  if (!length(objects)) return(fx$data)
  pick(objects)
}

# A plausible value for an argument, by its name.
plausible <- function(name, fx, fun) {
  small <- function(x) as.integer(x)
  switch(name,
    data = if (fun %in% c("fit_island") && coin(0.3) && !is.null(fx$isolates)) fx$isolates else
      if (fun == "self_attribution") fuzz_data(sample(40:80, 1)) else fuzz_data(),
    source = "host",
    human = "Human",
    loci = choose(`4` = c("a", "b", "c"), `1` = c("a", "c"), `1` = 4:6),
    st = choose(`4` = NULL, `1` = "st"),
    missing = choose(`3` = c(NA, "", "?"), `1` = NULL, `1` = "?"),
    drop_missing = coin(),
    chains = small(sample(1:2, 1)),
    samples = small(sample(1:6, 1)),
    burnin = small(sample(0:20, 1)),
    thin = small(sample(2:4, 1)),
    mutation = , recombination = if (fun == "island_priors") c(1, 1) else
      choose(`3` = "per_source", `1` = "shared", `1` = diag(3), `1` = matrix(1, 3, 2,
             dimnames = list(c("Cattle", "Chicken", "Water"), NULL))),
    migration = 1,
    priors = if (!is.null(fx$priors)) fx$priors else list(),
    seed = choose(`3` = sample.int(1000, 1), `1` = NULL),
    threads = small(sample(1:3, 1)),
    verbose = FALSE,
    fit = fx$fit,
    covariate = choose(`3` = NULL, `2` = "period", `1` = c("period", "host")),
    prior = choose(`3` = 1, `1` = c(1, 2, 3)),
    draws = small(sample(1:4, 1)),
    holdout = stats::runif(1, 0.1, 0.4),
    folds = choose(`3` = NULL, `1` = 2L),
    attribution = list(burnin = 10L, draws = 2L),
    name = choose(`1` = NULL, `1` = "alberta_cgf40"),
    x = , object = fixture_object(fx, fun),
    digits = 3L,
    variable = NULL,
    NULL)
}

# The arguments of a function worth filling: its formals, without `...`.
formal_names <- function(fun) {
  setdiff(names(formals(fun)), "...")
}

# Cheap settings for the calls that run chains, so that a valid call stays
# quick; fuzzed values still override them.
cheap_extras <- function(fun) {
  switch(fun,
    self_attribution = list(chains = 1L, samples = sample(2:5, 1), burnin = 1L, thin = 2L,
                            target = fit_target(max_iterations = 2000)),
    fit_island = list(target = fit_target(max_iterations = 2000)),
    NULL)
}

r_interface_case <- function(fx, functions) {
  fun <- pick(functions)
  f <- fuzz_target(fun)
  names <- formal_names(f)
  args <- list()
  for (name in names) {
    value <- plausible(name, fx, fun)
    if (!is.null(value)) args[[name]] <- value
  }
  if (fun %in% c("attribute_cases") && is.null(args$burnin)) args$burnin <- sample(0:50, 1)
  if (inherits(args$data, "tarnwick_isolates")) args[c("source", "human", "loci", "st")] <- NULL
  extras <- cheap_extras(fun)
  for (name in names(extras)) if (is.null(args[[name]])) args[[name]] <- extras[[name]]
  if (fun %in% c("print", "summary", "plot", "format", "posterior::as_draws",
                 "posterior::as_draws_df", "posterior::as_draws_array", "coda::as.mcmc.list",
                 "case_probabilities", "share_draws")) {
    args <- list(fixture_object(fx, fun))
    if (fun %in% c("print", "summary", "format", "plot")) {
      if (coin(0.3)) args$digits <- weird()
      if (coin(0.2)) args$variable <- weird()
    }
  }
  # Damage: a few arguments get a wrong value, or an object gets broken.
  hits <- choose(`2` = 0L, `5` = 1L, `2` = 2L, `1` = 3L)
  note <- character()
  for (k in seq_len(hits)) {
    target_names <- unique(c(names(args), names))
    if (!length(target_names)) break
    name <- pick(target_names)
    current <- if (name %in% names(args)) args[[name]] else NULL
    new <- if (is.data.frame(current)) {
      damage_data(current)
    } else if (is.list(current) && !is.null(class(current)) && length(current) > 0) {
      damage_object(current)
    } else if (!is.null(current) && is.atomic(current) && coin()) {
      damage(current)
    } else {
      weird()
    }
    if (is.null(new)) args[name] <- list(NULL) else args[[name]] <- new
    note <- c(note, name)
  }
  if (coin(0.05)) {
    args[[paste0("unknown_", sample.int(9, 1))]] <- weird()
    note <- c(note, "unknown argument")
  }
  if (coin(0.05)) {
    args <- unname(args)
    note <- c(note, "by position")
  }
  list(target = fun, args = args, note = paste(c(fun, note), collapse = " "))
}

# ---------------------------------------------------------------------------
# A whole run's cases

# Exported functions of the package that take arguments and are not
# methods; new ones are picked up as they are exported.
interface_functions <- function() {
  exports <- sort(getNamespaceExports("tarnwick"))
  exports <- exports[vapply(exports, function(name) {
    is.function(getExportedValue("tarnwick", name))
  }, logical(1))]
  c(exports, "print", "summary", "plot", "format", "posterior::as_draws",
    "posterior::as_draws_df", "posterior::as_draws_array", "coda::as.mcmc.list")
}

# Case `i` of the run with seed `seed`; the same pair always gives the same
# case, whatever else the run holds.
make_case <- function(i, seed, fx, functions) {
  set.seed((seed * 7919 + i) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  target <- choose(`4` = "native_island", `2` = "native_log_lik", `4` = "interface")
  # A generator that trips over its own damage draws again; the draws stay
  # a function of (seed, i).
  for (attempt in 1:20) {
    case <- tryCatch(suppressWarnings(switch(target,
      native_island = native_island_case(),
      native_log_lik = native_log_lik_case(),
      interface = r_interface_case(fx, functions))), error = function(e) {
        if (attempt == 20) stop("case ", i, ": ", conditionMessage(e))
        NULL
      })
    if (!is.null(case)) break
  }
  case$options <- list(
    warn = choose(`8` = 0, `1` = 1, `1` = 2)
  )
  case$options <- case$options[!vapply(case$options, is.null, logical(1))]
  case$interrupt <- if (coin(0.03)) round(stats::runif(1, 0.01, 0.4), 3) else NA_real_
  case$id <- i
  case$seed <- seed
  case
}
