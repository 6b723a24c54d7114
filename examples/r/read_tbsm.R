# Reading tbsm's files in R: a grid's CSV, the grid and a sweep as netCDF-4.
#
#   Rscript examples/r/read_tbsm.R DIR
#
# DIR is what examples/python/data_for_other_tools.py writes (docs/data.md).
# Needs R's ncdf4 package (Debian: r-cran-ncdf4; CRAN: install.packages("ncdf4")).
# Prints the grid game's pure equilibria, found from the files alone.
library(ncdf4)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "tbsm-data"

# 1. The grid's CSV: one row per cell, 17 significant digits, "nan" for a
# value that is not a number.  comment.char skips any "#" line.
cells <- read.csv(file.path(dir, "grid", "omega_grid.csv"), comment.char = "#",
                  na.strings = "nan")
n <- as.integer(round(sqrt(nrow(cells))))
cat(sprintf("omega_grid.csv: %d cells, a %d x %d grid\n", nrow(cells), n, n))

# 2. The grid as netCDF-4.  R stores arrays column-major, so ncdf4 gives a
# variable with netCDF dimensions (pa, pb) as an R array [pb, pa]: the first
# R index is the LAST netCDF dimension.  Transposed, omega_a[i, j] is bank A
# playing p_i and bank B playing p_j, as in Python.
nc <- nc_open(file.path(dir, "grid.nc"))
p <- ncvar_get(nc, "pa")
omega_a <- t(ncvar_get(nc, "omega_a"))
omega_b <- t(ncvar_get(nc, "omega_b"))
cat(sprintf("grid.nc: omega_a is %s (%s)\n", ncatt_get(nc, "omega_a", "long_name")$value,
            ncatt_get(nc, "omega_a", "units")$value))
# The attributes that hold JSON text are named in "json_attributes";
# jsonlite::fromJSON reads them (the provenance record: values, versions).
json_names <- strsplit(ncatt_get(nc, 0, "json_attributes")$value, " ")[[1]]
stopifnot("provenance" %in% json_names)
nc_close(nc)

# The CSV and the netCDF file hold the same doubles: row k of the CSV is
# cell (k div n, k mod n), bank A's p along the rows.
csv_a <- matrix(cells$omega_a, nrow = n, byrow = TRUE)
stopifnot(identical(csv_a, omega_a))

# The grid game's pure equilibria: omega_a the largest of its column (bank
# A's best response to p_j), omega_b the largest of its row.
for (i in seq_len(n)) for (j in seq_len(n)) {
  if (omega_a[i, j] >= max(omega_a[, j]) && omega_b[i, j] >= max(omega_b[i, ])) {
    cat(sprintf("grid-game equilibrium: pa=%.6f pb=%.6f omega_a=%.9f omega_b=%.9f\n",
                p[i], p[j], omega_a[i, j], omega_b[i, j]))
  }
}

# 3. A sweep as netCDF-4: variables over (price_slope, ...); texts (the
# report chain of a failed point, the regime) are character arrays, which
# ncdf4 reads as strings.
nc <- nc_open(file.path(dir, "price_slope.nc"))
slope <- ncvar_get(nc, "price_slope")
count <- ncvar_get(nc, "n_equilibria")
regime <- ncvar_get(nc, "regime")
chain <- ncvar_get(nc, "chain")
nc_close(nc)
two <- slope[count == 2]
cat(sprintf("price_slope.nc: %d points; two equilibria from %.1f to %.1f: %s\n",
            length(slope), min(two), max(two), regime[count == 2][1]))
cat(sprintf("failed points: %d\n", sum(nchar(chain) > 0)))
