#!/usr/bin/env bash
# promtool on the shipped Prometheus files: the scrape configuration and the alerting rules
# are accepted, and the rules' unit tests (velmora-alerts.test.yml) prove that each alert
# fires and resolves. Exit 77 (skipped) without promtool.
set -euo pipefail
source_dir=$1
if ! command -v promtool >/dev/null; then
    echo "SKIP: promtool is missing (scripts/deps.sh test)"
    exit 77
fi
monitoring=$source_dir/share/monitoring
promtool check config "$monitoring/prometheus.yml"
promtool check rules "$monitoring/velmora-alerts.yml"
promtool test rules "$source_dir/tests/monitoring/velmora-alerts.test.yml"
