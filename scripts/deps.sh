#!/usr/bin/env bash
# Installs what building and testing tbsm needs, where it is missing
# (with "main": only what scripts/main.sh needs: the 64-bit toolchain and
# GSL, numpy, matplotlib and tqdm):
# the 64-bit toolchain and GSL, the 32-bit multilib toolchain with the i386
# GSL runtime (not libgsl-dev:i386, which would replace the 64-bit headers),
# qemu's i386 user-mode emulator for kernels that cannot exec i386 binaries,
# and Debian's Python packages for the host package: numpy, matplotlib,
# tqdm; scipy, dask, distributed, xarray and zarr for parameter sweeps;
# setuptools, wheel and venv to build and install the package with pip;
# tornado for the explorer's server; netcdf4 for the regime diagrams'
# curves and the netCDF-4 exports, h5netcdf to read them back with the
# other engine, R with ncdf4 for the R reading example; pytest and mpmath
# for the tests,
# chromium, its driver and selenium for the explorer's browser tests,
# munge, slurmctld, slurmd and iproute2 for the sweeps' one-node SLURM
# cluster (in a network namespace of its own), and OpenTURNS for the Sobol
# indices of sweeps.
set -euo pipefail

# Usage: scripts/deps.sh [main]
main=(cmake g++ make libgsl-dev python3-numpy python3-matplotlib python3-tqdm)
pkgs=("${main[@]}" gcc-multilib g++-multilib libgsl27:i386 libgslcblas0:i386
      googletest libbenchmark-dev qemu-user clang libclang-rt-14-dev valgrind pkgconf
      python3-pytest python3-mpmath
      python3-scipy python3-dask python3-distributed python3-xarray python3-zarr
      python3-setuptools python3-wheel python3-venv python3-pip python3-tornado python3-netcdf4
      chromium chromium-driver python3-selenium munge slurmctld slurmd iproute2
      python3-openturns python3-h5netcdf r-base-core r-cran-ncdf4)
[[ ${1:-} == main ]] && pkgs=("${main[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [[ " ${missing[*]}" == *":i386"* ]]; then
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
