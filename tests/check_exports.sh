#!/bin/sh
# The module's dynamic symbol table holds exactly its eleven exports.
set -eu
module=$1
expected="Configuration FeatureDescription FeatureId FeatureName FeatureVersion Fini Init ModInfo ProductId ProductVersion SnmpTrap"
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
    echo "exports differ"
    echo "expected: $expected"
    echo "actual:   $actual"
    echo "0 passed, 1 failed"
    exit 1
fi
# Every export is a function, and the build stamp is in the data.
funcs=$(nm -D --defined-only "$module" | awk '$2 != "T" {print $3}')
if [ -n "$funcs" ]; then
    echo "not functions: $funcs"
    exit 1
fi
if ! strings "$module" | grep -qxF '$BuildVer: 3.3.0.0 -  $'; then
    echo "build stamp missing"
    exit 1
fi
# The alias pairs are one function each: the same address.
address_of() {
    nm -D --defined-only "$module" | awk -v name="$1" '$3 == name {print $1}'
}
for pair in "FeatureVersion ProductVersion" "ModInfo FeatureName"; do
    set -- $pair
    if [ "$(address_of "$1")" != "$(address_of "$2")" ]; then
        echo "$1 and $2 are different functions: $(address_of "$1") $(address_of "$2")"
        exit 1
    fi
done
echo "1 passed, 0 failed"
