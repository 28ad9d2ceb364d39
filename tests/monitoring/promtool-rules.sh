#!/usr/bin/env bash
# promtool and amtool on the shipped Prometheus files: the scrape configuration, the alerting
# rules and the Alertmanager example are accepted, and the rules' unit tests
# (velmora-alerts.test.yml) prove that each alert fires, says what happened and resolves.
# The README names every failure cause the exporter gives. Exit 77 (skipped) without promtool.
set -euo pipefail
source_dir=$1
if ! command -v promtool >/dev/null || ! command -v amtool >/dev/null; then
    echo "SKIP: promtool or amtool is missing (scripts/deps.sh test)"
    exit 77
fi
monitoring=$source_dir/share/monitoring
promtool check config "$monitoring/prometheus.yml"
promtool check rules "$monitoring/velmora-alerts.yml"
amtool check-config "$monitoring/alertmanager.yml"
promtool test rules "$source_dir/tests/monitoring/velmora-alerts.test.yml"

# The causes as the exporter names them, from the one list in the code.
causes=$(sed -n '/kFailureCauseNames\[\]/,/};/p' "$source_dir/cli/ModuleProbe.h" |
    grep -o '"[a-z_]*"' | tr -d '"')
[[ $(wc -l <<<"$causes") -ge 10 ]] || { echo "FAIL: no cause list in cli/ModuleProbe.h"; exit 1; }
missing=0
for cause in $causes; do
    if ! grep -q "\`$cause\`" "$source_dir/README.md"; then
        echo "FAIL: README.md does not explain the failure cause $cause"
        missing=1
    fi
done
exit $missing
