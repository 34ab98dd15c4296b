# Strict reading of isolate and profile tables. read.csv() and gzfile()
# accept too much: a gzip file cut short is read up to the cut without a
# word, so a fit runs on part of the data; a short row is filled with NA, a
# stray quote swallows the lines after it, and a file read twice through a
# pipe loses its header. Results built on such a read look right and are
# not, so here every one of those is an error that names the file and the
# line, and says how many rows were read when the data ends early.

# Reads a CSV or TSV file (plain or gzip-compressed; `-` is the standard
# input) into a data frame as read.csv() or read.delim() would, keeping the
# column names as written. The separator comes from the file name (.csv,
# .tsv or .tab, before any .gz), else from the first line; a header that
# splits into one column under it is tried with the other. At most
# `max_bytes` are read, before and after decompression, so that a device
# that never ends is refused rather than read forever.
read_isolate_file <- function(path,
                              max_bytes = getOption("tarnwick.max_input_bytes",
                                                    2^30)) {
  if (!is.character(path) || length(path) != 1L || is.na(path) ||
      !nzchar(path)) {
    stop("the input file must be given as a path, or - for standard input.",
         call. = FALSE)
  }
  name <- if (identical(path, "-")) "standard input" else
    paste0("file \"", path, "\"")
  bytes <- read_input_bytes(path, name, max_bytes)
  bytes <- decompress_input(bytes, name, max_bytes)
  parse_delimited(bytes, name, input_separator(path))
}

# The bytes of the input, as they are on disk or in the pipe.
read_input_bytes <- function(path, name, max_bytes) {
  if (identical(path, "-")) {
    con <- file("stdin", "rb")
  } else {
    if (dir.exists(path)) stop(name, " is a directory, not a file.", call. = FALSE)
    if (!file.exists(path)) stop(name, " does not exist.", call. = FALSE)
    if (file.access(path, 4L) != 0L) {
      stop("cannot read ", name, ": permission denied.", call. = FALSE)
    }
    size <- file.size(path)
    if (utils::file_test("-f", path) && !is.na(size) && size > max_bytes) {
      stop(name, " has ", format_bytes(size), ", more than the ",
           format_bytes(max_bytes), " that are read (option ",
           "tarnwick.max_input_bytes).", call. = FALSE)
    }
    con <- tryCatch(file(path, "rb", raw = TRUE), error = function(e) {
      stop("cannot read ", name, ": ", conditionMessage(e), call. = FALSE)
    }, warning = function(w) {
      stop("cannot read ", name, ": ", conditionMessage(w), call. = FALSE)
    })
  }
  on.exit(close(con), add = TRUE)
  chunks <- list()
  total <- 0
  lines <- 0
  plain <- NA
  repeat {
    chunk <- readBin(con, "raw", 2^20)
    if (length(chunk) == 0L) break
    # Plain text is checked for NUL bytes as it comes, so that a device of
    # zeros is refused at once rather than read up to the limit.
    if (is.na(plain)) plain <- is.na(compression_of(chunk))
    if (plain) {
      nul <- which(chunk == as.raw(0L))
      if (length(nul)) {
        line <- lines + sum(chunk[seq_len(nul[1L] - 1L)] == as.raw(10L)) + 1
        stop(name, " has a NUL byte on line ", format(line), ": it is not a ",
             "text file.", call. = FALSE)
      }
      lines <- lines + sum(chunk == as.raw(10L))
    }
    total <- total + length(chunk)
    if (total > max_bytes) {
      stop("stopped reading ", name, " after ", format_bytes(max_bytes),
           ": it does not end (a device such as /dev/zero?) or is larger than ",
           "the limit (option tarnwick.max_input_bytes).", call. = FALSE)
    }
    chunks[[length(chunks) + 1L]] <- chunk
  }
  join_raw(chunks)
}

join_raw <- function(chunks) {
  if (length(chunks) == 0L) raw(0) else unlist(chunks, use.names = FALSE)
}

format_bytes <- function(n) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  k <- max(0, min(length(units) - 1, floor(log(max(n, 1), 1024))))
  if (k == 0) paste(n, "bytes") else
    paste(format(signif(n / 1024^k, 3)), units[k + 1])
}

# The compression the first bytes announce, or NA for none.
compression_of <- function(bytes) {
  starts <- function(magic) {
    length(bytes) >= length(magic) && all(bytes[seq_along(magic)] == magic)
  }
  if (starts(as.raw(c(0x1f, 0x8b)))) return("gzip")
  if (starts(charToRaw("BZh"))) return("bzip2")
  if (starts(as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))) return("xz")
  NA_character_
}

decompress_input <- function(bytes, name, max_bytes) {
  kind <- compression_of(bytes)
  if (is.na(kind)) return(bytes)
  if (kind != "gzip") {
    stop(name, " is compressed with ", kind, "; plain text and gzip are ",
         "read: decompress it first, or compress it with gzip.", call. = FALSE)
  }
  gunzip_checked(bytes, name, max_bytes)
}

# The data of every member of a gzip stream, each checked against the CRC
# and length in its trailer. A member's data comes from gzcon(), which reads
# one member and stops quietly where the bytes end; its trailer is found by
# its value, the CRC and length of the data read, right after the deflate
# data. Data cut short has another CRC, which the stream does not hold (a
# chance match is about one in 2^64), so a cut anywhere is found.
gunzip_checked <- function(bytes, name, max_bytes) {
  n <- length(bytes)
  offset <- 0
  members <- list()
  total <- 0
  repeat {
    member <- length(members) + 1L
    if (n - offset < 18 || !identical(compression_of(bytes[offset + 1:2]), "gzip")) {
      stop(name, " has ", n - offset, " bytes after the end of its gzip ",
           "data (member ", member - 1L, "), which are not gzip data: the ",
           "file is corrupt.", call. = FALSE)
    }
    # Members are usually far shorter than the file (bgzip writes 64 KiB
    # blocks), so each is read from a window that grows only when needed.
    window <- min(n - offset, 2^20)
    repeat {
      data <- gunzip_member(bytes[offset + seq_len(window)], name,
                            max_bytes - total)
      trailer <- c(crc32_bytes(data), uint32_bytes(length(data)))
      at <- grepRaw(trailer, bytes, offset = offset + 11, fixed = TRUE)
      if (length(at) && at + 7 <= offset + window) break
      if (window >= n - offset) {
        read <- c(join_raw(members), data)
        lines <- sum(read == as.raw(10L))
        stop(name, " is truncated or corrupt: its gzip data ",
             if (member > 1L) paste0("(member ", member, ") "),
             "ends early, after ", lines, " complete lines (",
             max(0, lines - 1), " rows after the header); nothing was read ",
             "from it.", call. = FALSE)
      }
      window <- min(n - offset, 4 * window)
    }
    members[[member]] <- data
    total <- total + length(data)
    offset <- at + 7
    if (offset >= n) break
  }
  join_raw(members)
}

gunzip_member <- function(bytes, name, max_bytes) {
  con <- gzcon(rawConnection(bytes))
  on.exit(close(con), add = TRUE)
  chunks <- list()
  total <- 0
  repeat {
    chunk <- tryCatch(readBin(con, "raw", 2^20), error = function(e) {
      stop(name, " is not valid gzip data: ", conditionMessage(e), call. = FALSE)
    })
    if (length(chunk) == 0L) break
    total <- total + length(chunk)
    if (total > max_bytes) {
      stop(name, " decompresses to more than ", format_bytes(max_bytes),
           " (option tarnwick.max_input_bytes).", call. = FALSE)
    }
    chunks[[length(chunks) + 1L]] <- chunk
  }
  join_raw(chunks)
}

crc32_bytes <- function(data) {
  crc <- if (length(data) == 0L) 0 else
    as.numeric(paste0("0x", digest::digest(data, algo = "crc32",
                                           serialize = FALSE)))
  uint32_bytes(crc)
}

uint32_bytes <- function(x) {
  x <- x %% 2^32
  as.raw(floor(x / 256^(0:3)) %% 256)
}

# The separator the file name gives ("\t" or ","), or NA.
input_separator <- function(path) {
  base <- sub("\\.gz$", "", tolower(basename(path)))
  if (grepl("\\.(tsv|tab)$", base)) return("\t")
  if (grepl("\\.csv$", base)) return(",")
  NA_character_
}

# The rows of delimited text, as read.csv() would type them: a record ends
# at a newline outside quotes; "" in quotes is a quote; blank lines are
# skipped; every record must have the header's number of fields.
parse_delimited <- function(bytes, name, sep) {
  bom <- as.raw(c(0xef, 0xbb, 0xbf))
  if (length(bytes) >= 3L && all(bytes[1:3] == bom)) bytes <- bytes[-(1:3)]
  nul <- which(bytes == as.raw(0L))
  if (length(nul)) {
    line <- sum(bytes[seq_len(nul[1L] - 1L)] == as.raw(10L)) + 1
    stop(name, " has a NUL byte on line ", line, ": it is not a text file.",
         call. = FALSE)
  }
  text <- rawToChar(bytes)
  if (!nzchar(trimws(text))) stop(name, " is empty.", call. = FALSE)
  lines <- sub("\r$", "", strsplit(text, "\n", fixed = TRUE)[[1L]])
  quotes <- nchar(lines, type = "bytes") -
    nchar(gsub("\"", "", lines, fixed = TRUE), type = "bytes")
  open <- cumsum(quotes) %% 2L == 1L
  if (open[length(open)]) {
    starts <- which(!c(FALSE, open[-length(open)]) & open)
    stop(name, " has an unterminated quote: the quoted field that opens on ",
         "line ", starts[length(starts)], " never closes (",
         length(lines) - 1L, " lines after the header were read).",
         call. = FALSE)
  }
  # A record starts on every line that does not continue a quoted field.
  first <- which(!c(FALSE, open[-length(open)]))
  record <- cumsum(!c(FALSE, open[-length(open)]))
  records <- if (any(open)) {
    vapply(split(lines, record), paste, character(1), collapse = "\n",
           USE.NAMES = FALSE)
  } else {
    lines
  }
  blank <- !nzchar(trimws(records))
  records <- records[!blank]
  first <- first[!blank]

  header <- records[1L]
  tried <- unique(c(sep, if (is.na(sep)) {
    if (lengths(gregexpr("\t", header, fixed = TRUE)) >
        lengths(gregexpr(",", header, fixed = TRUE))) "\t" else ","
  }, ",", "\t"))
  tried <- tried[!is.na(tried)]
  for (sep in tried) {
    names <- split_records(header, sep)[[1L]]
    if (length(names) > 1L) break
  }
  if (length(names) < 2L) {
    words <- c(`,` = "commas", `\t` = "tabs")
    stop(name, " has a single column when its first line is split at ",
         paste(words[tried], collapse = " or at "),
         if (grepl(";", header, fixed = TRUE)) " (it has semicolons: save it with commas or tabs)",
         "; a table of isolates needs a column of sources and columns of ",
         "alleles.", call. = FALSE)
  }
  rows <- records[-1L]
  if (length(rows) == 0L) {
    stop(name, " has a header but no rows.", call. = FALSE)
  }
  fields <- split_records(rows, sep)
  counts <- lengths(fields)
  ragged <- which(counts != length(names))
  if (length(ragged)) {
    r <- ragged[1L]
    stop(name, " has ", counts[r], " fields on line ", first[r + 1L],
         " where its header has ", length(names), " (", length(ragged),
         " such rows); every row needs one field per column.", call. = FALSE)
  }
  values <- matrix(unlist(fields, use.names = FALSE), nrow = length(names))
  columns <- lapply(seq_along(names), function(j) {
    utils::type.convert(values[j, ], as.is = TRUE, na.strings = "NA")
  })
  data <- structure(columns, names = names, row.names = c(NA, -ncol(values)),
                    class = "data.frame")
  if (nrow(data) != length(rows)) {
    stop(name, " gave ", nrow(data), " rows where ", length(rows), " were ",
         "read.", call. = FALSE)
  }
  twice <- unique(names[duplicated(names)])
  if (length(twice)) {
    stop(name, " has more than one column named ",
         show_some(quote_labels(twice)), ".", call. = FALSE)
  }
  data
}

# The fields of each record. Quotes are taken out: separators inside them
# are kept, and "" inside them is a quote.
split_records <- function(records, sep) {
  quoted <- grepl("\"", records, fixed = TRUE)
  fields <- vector("list", length(records))
  # A sentinel field keeps strsplit() from dropping an empty last field.
  split <- function(x) {
    lapply(strsplit(paste0(x, sep, "."), sep, fixed = TRUE),
           function(f) f[-length(f)])
  }
  fields[!quoted] <- split(records[!quoted])
  if (any(quoted)) {
    fields[quoted] <- lapply(records[quoted], function(record) {
      parts <- strsplit(record, "\"", fixed = TRUE)[[1L]]
      inside <- seq_along(parts) %% 2L == 0L
      # An empty part between two quoted parts is the "" of a quote.
      escape <- !inside & !nzchar(parts) & seq_along(parts) > 1L &
        seq_along(parts) < length(parts)
      parts[inside] <- gsub(sep, "\001", parts[inside], fixed = TRUE)
      parts[escape] <- "\002"
      f <- split(paste(parts, collapse = ""))[[1L]]
      gsub("\002", "\"", gsub("\001", sep, f, fixed = TRUE), fixed = TRUE)
    })
  }
  fields
}
