# The benchmark's chart: each command's median time over the synchronous
# floor's, one cluster per scenario, on a logarithmic scale (a share's
# floors lie far apart). Called by bench/run with `data` (rows of
# tab-separated fields: scenario and one ratio per command, first line the
# names), `n` (the number of commands) and `out`.
set terminal svg size 1100,460 dynamic font "sans,12" background rgb "white"
set output out
set title "Median time over the one-call-at-a-time floor (lower is faster)"
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key outside right top
set logscale y 2
set yrange [0.03:4]
set grid ytics
set ylabel "x floor"
set xtics nomirror
# Nine commands: a colour each.
set linetype 9 lc rgb "#7f7f7f"
set linetype cycle 9
plot for [i=2:n+1] data using i:xtic(1) title columnheader(i)
