# Builds the simulated 7-locus MLST example shipped in inst/extdata:
#   mlst_isolates.csv  isolate, ST, source, year (one row per isolate)
#   mlst_profiles.tsv  ST, the seven loci and clonal_complex, as PubMLST
#                      exports them, for the STs the isolates carry
#
#   Rscript tools/make-mlst-example.R [PROFILES.tsv]
#
# The profiles are real (the Campylobacter jejuni/coli MLST profiles of
# PubMLST, from ../shared/data by default); the isolates are not. Each
# source favours a few clonal complexes, as C. jejuni hosts do (chicken
# ST-21/ST-45/ST-353/ST-354/ST-257, cattle and sheep ST-21/ST-42/ST-61,
# wild birds ST-1034/ST-1275 and unassigned STs, water ST-45 and
# unassigned), and the human cases are drawn from the sources in fixed
# shares, so that an analysis has a known answer to come near. Two STs of the
# profile table lose a locus (left blank) so that partly typed isolates are
# shown too.
args <- commandArgs(trailingOnly = TRUE)
profiles_file <- if (length(args) >= 1) args[[1]] else
  file.path("..", "shared", "data", "pubmlst_campylobacter_profiles.tsv")
out <- file.path("inst", "extdata")
set.seed(20261225)

profiles <- utils::read.delim(profiles_file, colClasses = "character")
profiles$clonal_complex[profiles$clonal_complex == ""] <- "unassigned"

# Clonal complexes each source draws from, with their weights.
favoured <- list(
  Chicken = c("ST-21 complex" = 3, "ST-45 complex" = 2, "ST-353 complex" = 3,
              "ST-354 complex" = 2, "ST-257 complex" = 2, "ST-443 complex" = 1,
              "ST-828 complex" = 2, unassigned = 0.5),
  Cattle = c("ST-21 complex" = 4, "ST-42 complex" = 2, "ST-61 complex" = 3,
             "ST-48 complex" = 1, "ST-206 complex" = 1, "ST-828 complex" = 1,
             unassigned = 0.5),
  Sheep = c("ST-21 complex" = 2, "ST-42 complex" = 3, "ST-61 complex" = 1,
            "ST-48 complex" = 2, "ST-52 complex" = 1, unassigned = 0.5),
  "Wild bird" = c("ST-1034 complex" = 2, "ST-1275 complex" = 2,
                  "ST-177 complex" = 1, "ST-682 complex" = 1, unassigned = 4),
  Water = c("ST-45 complex" = 2, "ST-1034 complex" = 1, "ST-3704 complex" = 1,
            unassigned = 3)
)
source_size <- c(Chicken = 250, Cattle = 220, Sheep = 160, "Wild bird" = 140, Water = 100)
human_share <- c(Chicken = 0.55, Cattle = 0.2, Sheep = 0.1, "Wild bird" = 0.05, Water = 0.1)
n_human <- 330

# A source's STs: within each complex a few common STs and a tail of rare
# ones (weights that fall off as a power of the rank).
source_sts <- lapply(favoured, function(cc) {
  unlist(lapply(names(cc), function(name) {
    sts <- profiles$ST[profiles$clonal_complex == name]
    sts <- sample(sts, min(length(sts), 25L))
    w <- cc[[name]] * (seq_along(sts))^-1.5
    stats::setNames(w / sum(w) * cc[[name]], sts)
  }))
})
draw_sts <- function(source, n) {
  w <- source_sts[[source]]
  sample(names(w), n, replace = TRUE, prob = w)
}

rows <- lapply(names(source_size), function(s) {
  data.frame(ST = draw_sts(s, source_size[[s]]), source = s)
})
human_from <- sample(names(human_share), n_human, replace = TRUE, prob = human_share)
rows <- c(rows, list(data.frame(ST = vapply(human_from, draw_sts, "", n = 1L),
                                source = "Human")))
isolates <- do.call(rbind, rows)
isolates <- isolates[sample(nrow(isolates)), ]
isolates$year <- sample(2019:2023, nrow(isolates), replace = TRUE)
isolates$isolate <- sprintf("SIM%04d", seq_len(nrow(isolates)))
isolates <- isolates[c("isolate", "ST", "source", "year")]

used <- profiles[profiles$ST %in% isolates$ST, ]
used <- used[order(as.integer(used$ST)), ]
used$clonal_complex[used$clonal_complex == "unassigned"] <- ""
# Two STs carried by source isolates lose one locus each: partly typed.
partial <- sample(unique(isolates$ST[isolates$source != "Human"]), 2)
used[used$ST == partial[1], "gltA"] <- ""
used[used$ST == partial[2], "uncA"] <- ""

utils::write.csv(isolates, file.path(out, "mlst_isolates.csv"), row.names = FALSE)
utils::write.table(used, file.path(out, "mlst_profiles.tsv"), sep = "\t",
                   quote = FALSE, row.names = FALSE)
cat(sprintf("%d isolates (%s), %d profiles; partly typed STs %s\n", nrow(isolates),
            paste(names(table(isolates$source)), table(isolates$source), collapse = ", "),
            nrow(used), paste(partial, collapse = " and ")))
