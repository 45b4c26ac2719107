# Lines of cost against a growing input, one per series, with the empty
# program and the durability floor as levels to compare against.
# Set on the command line: out, xlabel, files (space-separated), titles
# ("|"-separated), floor and durable (milliseconds).
set terminal svg size 640,360 dynamic font "sans,11" background rgb "white"
set output out
set logscale x
set xlabel xlabel
set ylabel "milliseconds (median, log scale)"
set logscale y
set grid lc rgb "#dddddd"
set key top left
set datafile separator "\t"
title_of(i) = system(sprintf("printf '%%s' '%s' | cut -d'|' -f%d", titles, i))
plot for [i = 1:words(files)] word(files, i) using 1:2 with linespoints lw 2 pt 7 \
       title title_of(i), \
     floor + 0 with lines dt 2 lc rgb "#888888" title "empty static program", \
     durable + 0 with lines dt 3 lc rgb "#aa4444" title "durability floor"
