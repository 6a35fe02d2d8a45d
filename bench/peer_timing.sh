# The timing helpers of the comparison scripts (sourced, not run): best of
# three wall-clock runs, a peer's own share of a run, and the report line
# "operation, ours, peer, peer / ours".

# best_of CMD...: the best wall time of three runs, in seconds ("nan" when
# the command fails).
best_of() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "nan"; return; }
    t1=$(date +%s%N)
    local t=$(( t1 - t0 ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v n="$best" 'BEGIN { printf "%.4f", n / 1e9 }'
}

# net OPERATION_SECONDS BASE_SECONDS: the operation's own share.
net() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan") print "nan"; else { d = a - b; if (d < 0.0001) d = 0.0001; printf "%.4f", d } }'; }

report() {  # report OPERATION PEER OURS PEER_SECONDS
  awk -v op="$1" -v peer="$2" -v o="$3" -v p="$4" 'BEGIN {
    r = (p == "nan" || o == 0) ? "n/a" : sprintf("%.2f", p / o)
    printf "%-28s ours %8.4f s   %-34s %8s s   ratio %s\n", op, o, peer, p, r }'
}
