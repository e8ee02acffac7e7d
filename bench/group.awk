# Groups "TIME PATH" lines sorted by time the way Tamblix does: every chain
# of files at most `gap` seconds apart, an empty line after each group that a
# later file closes. Paths are made absolute against `root`.
{
  t = $1 + 0
  p = root substr($0, length($1) + 4)
  if (NR > 1 && t - pt <= gap) {
    if (!g) print pp
    print p
    g++
  } else {
    if (g) print ""
    g = 0
  }
  pt = t
  pp = p
}
