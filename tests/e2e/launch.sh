#!/bin/sh
# Started by WebKitWebDriver in place of the application: gives it the folders of one test run.
#   launch.sh <config-home> <data-home> <cache-home> [<session-bus-address>]
export XDG_CONFIG_HOME="$1" XDG_DATA_HOME="$2" XDG_CACHE_HOME="$3"
if [ -n "${4:-}" ]; then export DBUS_SESSION_BUS_ADDRESS="$4"; fi
exec "$SNAPVALE_E2E_APP"
