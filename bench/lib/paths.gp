# Horizontal bars of the cost of each path, on a log scale so that node and
# the empty program both stay readable. Set on the command line: data, out.
set terminal svg size 760,420 dynamic font "sans,11" background rgb "white"
set output out
set title "Cost of one run, less the launcher (median of all runs)"
set logscale x
set xrange [0.1:*]
set xlabel "milliseconds (log scale)"
set yrange [-0.7:*] reverse
set ytics nomirror
set grid xtics mxtics lc rgb "#dddddd"
set style fill solid 0.8 noborder
unset key
plot data using (sqrt(0.1 * $2)):0:(0.1):2:($0 - 0.35):($0 + 0.35):yticlabels(1) \
       with boxxyerror lc rgb "#4878a8", \
     data using 2:0:(sprintf(" %.2f", $2)) with labels left font ",9"
