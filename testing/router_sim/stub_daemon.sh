#!/bin/sh
# Stands for one of the three daemons in the test image: says how it was
# started and what it sees, then stays up until supervisord stops it.
name=$(basename "$0")
echo "$name: started with: $*"
if [ "$1" = "-c" ] && [ -r "$2" ]; then
  echo "$name: init file readable: $2"
fi
echo "$name: network namespace: $(ip netns identify 2>/dev/null)"
exec sleep 86400
