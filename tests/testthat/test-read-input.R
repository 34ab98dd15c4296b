# Strict reading of input tables: each row a file made in a temporary
# directory and either the message its read stops with or the data frame
# read.csv() gives of its intact text.

read_input <- function(path, ...) tarnwick:::read_isolate_file(path, ...)

input_text <- c("host,a,b", "Human,1,x", "Cattle,2,y", "Chicken,3,\"z,w\"")
input_lines <- function(n) c("host,a", paste0("H", seq_len(n), ",", seq_len(n)))

write_bytes <- function(dir, name, bytes) {
  path <- file.path(dir, name)
  writeBin(bytes, path)
  path
}
# One gzip member (memCompress() writes a zlib stream, not gzip).
gzip_member <- function(lines) {
  path <- tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeLines(lines, con)
  close(con)
  bytes <- readBin(path, "raw", file.size(path))
  unlink(path)
  bytes
}
text_bytes <- function(lines) charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))

test_that("intact files read as read.csv() and read.delim() read them", {
  dir <- withr::local_tempdir()
  expected <- utils::read.csv(text = paste(input_text, collapse = "\n"),
                              check.names = FALSE)
  many <- input_lines(3000)
  expected_many <- utils::read.csv(text = paste(many, collapse = "\n"))
  cases <- list(
    list(name = "plain CSV", file = "in.csv", bytes = text_bytes(input_text),
         expected = expected),
    list(name = "CRLF line ends and no final newline", file = "in.csv",
         bytes = charToRaw(paste(input_text, collapse = "\r\n")), expected = expected),
    list(name = "TSV by its name", file = "in.tsv",
         bytes = text_bytes(gsub(",", "\t", input_text[1:3])), expected = expected[1:2, ]),
    list(name = "TSV named .csv", file = "in.csv",
         bytes = text_bytes(gsub(",", "\t", input_text[1:3])), expected = expected[1:2, ]),
    list(name = "gzip", file = "in.csv.gz", bytes = gzip_member(input_text),
         expected = expected),
    list(name = "two gzip members", file = "in.csv.gz",
         bytes = c(gzip_member(many[1:1500]), gzip_member(many[1501:3001])),
         expected = expected_many),
    list(name = "quoted separators, quotes and a newline", file = "in.csv",
         bytes = text_bytes(c("\"host\",\"a\"", "\"Hu,man\",\"say \"\"x\"\"\"",
                              "Cattle,\"two", "lines\"", "", "Water,\"\"")),
         expected = data.frame(host = c("Hu,man", "Cattle", "Water"),
                               a = c("say \"x\"", "two\nlines", "")))
  )
  for (case in cases) {
    path <- write_bytes(dir, case$file, case$bytes)
    got <- read_input(path)
    rownames(case$expected) <- NULL
    expect_identical(got, case$expected, label = case$name)
  }
  example <- tarnwick_example("alberta_cgf40")
  expect_identical(read_input(example), utils::read.csv(example, check.names = FALSE))
})

test_that("every damaged or unreadable input stops with a message naming it", {
  dir <- withr::local_tempdir()
  whole <- gzip_member(input_lines(2000))
  second <- gzip_member(input_lines(2000)[-1])
  cases <- list(
    list(name = "gzip cut in half", file = "cut.csv.gz",
         bytes = whole[seq_len(length(whole) %/% 2)],
         message = "cut.csv.gz\" is truncated or corrupt: its gzip data ends early, after [0-9]+ complete lines \\([0-9]+ rows after the header\\)"),
    list(name = "second gzip member cut", file = "two.csv.gz",
         bytes = c(whole, second[seq_len(length(second) - 100)]),
         message = "truncated or corrupt: its gzip data \\(member 2\\) ends early, after [0-9]+ complete lines"),
    list(name = "gzip trailer damaged", file = "crc.csv.gz",
         bytes = replace(whole, length(whole) - 5, as.raw(0x55)),
         message = "truncated or corrupt"),
    list(name = "bytes after the gzip data", file = "tail.csv.gz",
         bytes = c(whole, charToRaw("more text here, and more")),
         message = "has 24 bytes after the end of its gzip data \\(member 1\\)"),
    list(name = "bzip2", file = "in.csv.bz2",
         bytes = memCompress(text_bytes(input_text), "bzip2"),
         message = "is compressed with bzip2; plain text and gzip are read"),
    list(name = "embedded NUL", file = "nul.csv",
         bytes = c(text_bytes(input_text[1:2]), charToRaw("Cattle,"), as.raw(0), charToRaw("2,y\n")),
         message = "has a NUL byte on line 3: it is not a text file"),
    list(name = "unterminated quote", file = "quote.csv",
         bytes = text_bytes(c(input_text[1:3], "Water,\"4,z", "Pig,5,v")),
         message = "the quoted field that opens on line 4 never closes \\(4 lines after the header were read\\)"),
    list(name = "ragged row", file = "ragged.csv",
         bytes = text_bytes(c(input_text[1:2], "Cattle,2", input_text[4], "Pig,1,2,3")),
         message = "has 2 fields on line 3 where its header has 3 \\(2 such rows\\)"),
    list(name = "semicolons", file = "semi.csv",
         bytes = text_bytes(gsub(",", ";", input_text[1:3])),
         message = "has a single column when its first line is split at commas or at tabs \\(it has semicolons"),
    list(name = "empty", file = "empty.csv", bytes = charToRaw("\n \n"),
         message = "empty.csv\" is empty"),
    list(name = "header only", file = "header.csv", bytes = text_bytes(input_text[1]),
         message = "has a header but no rows"),
    list(name = "a column named twice", file = "twice.csv",
         bytes = text_bytes(c("host,a,a", "Human,1,2")),
         message = "has more than one column named \"a\"")
  )
  for (case in cases) {
    path <- write_bytes(dir, case$file, case$bytes)
    expect_error(read_input(path), case$message, label = case$name)
  }
  expect_error(read_input(file.path(dir, "absent.csv")), "absent.csv\" does not exist")
  expect_error(read_input(dir), "is a directory, not a file")
  big <- write_bytes(dir, "big.csv", text_bytes(input_lines(100)))
  expect_error(read_input(big, max_bytes = 100),
               "big.csv\" has [0-9]+ bytes, more than the 100 bytes that are read")
  expect_error(read_input(write_bytes(dir, "bomb.csv.gz", gzip_member(input_lines(2000))),
                          max_bytes = 12000),
               "decompresses to more than 11.7 KiB")
})

test_that("an unreadable file says permission denied", {
  path <- write_bytes(withr::local_tempdir(), "locked.csv", text_bytes(input_text))
  Sys.chmod(path, "000")
  skip_if(file.access(path, 4L) == 0L, "files are readable whatever their mode (root)")
  expect_error(read_input(path), "cannot read file \".*locked.csv\": permission denied")
})

test_that("devices and pipes are read once, header included, and endless ones refused", {
  skip_on_os("windows")
  expect_error(read_input("/dev/zero"), "\"/dev/zero\" has a NUL byte on line 1")
  dir <- withr::local_tempdir()
  fifo <- file.path(dir, "endless")
  skip_if(system2("mkfifo", fifo) != 0L, "no mkfifo")
  system2("sh", c("-c", shQuote(paste0("yes host,a > ", fifo, " 2>/dev/null &"))))
  expect_error(read_input(fifo, max_bytes = 2^20),
               "stopped reading file \".*endless\" after 1 MiB: it does not end")
  path <- write_bytes(dir, "in.csv", text_bytes(input_text))
  lib <- dirname(find.package("tarnwick"))
  for (source in c("-", "/dev/stdin")) {
    code <- sprintf("library(tarnwick, lib.loc = %s); x <- tarnwick:::read_isolate_file(%s); cat(nrow(x), names(x))",
                    deparse(lib), deparse(source))
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                   stdin = path, stdout = TRUE, stderr = TRUE)
    expect_identical(out, "3 host a b", label = source)
  }
})
