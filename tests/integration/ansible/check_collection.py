#!/usr/bin/python3
"""The Ansible collection's checks that need no service, with Debian's ansible-core:

  check_collection.py doc COLLECTIONS      ansible-doc renders every module's documentation
  check_collection.py readme COLLECTIONS   the README's fleet playbook passes --syntax-check
  check_collection.py units COLLECTIONS    the collection's unit tests
  check_collection.py extract COLLECTIONS FILE   writes the README's fleet playbook to FILE

COLLECTIONS is the folder holding ansible_collections/."""

import json
import os
import subprocess
import sys
import tempfile

COLLECTION = ("zentu", "deploy")
MARKER = "<!-- fleet playbook -->"


def collection_dir(collections):
    return os.path.join(collections, "ansible_collections", *COLLECTION)


def environment(collections, home):
    env = dict(os.environ)
    env.update(
        ANSIBLE_COLLECTIONS_PATH=collections,
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
        HOME=home,
        LC_ALL="C.UTF-8",
    )
    return env


def run(argv, env):
    result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (" ".join(argv), result.returncode, result.stdout, result.stderr))
    return result.stdout


def modules(collections):
    folder = os.path.join(collection_dir(collections), "plugins", "modules")
    return sorted(name[:-3] for name in os.listdir(folder) if name.endswith(".py") and not name.startswith("_"))


def check_doc(collections, env):
    names = modules(collections)
    if not names:
        sys.exit("no modules in the collection")
    for name in names:
        fqcn = ".".join(COLLECTION + (name,))
        text = run(["ansible-doc", "-t", "module", fqcn], env)
        for heading in ("OPTIONS", "EXAMPLES:", "RETURN VALUES:"):
            if heading not in text:
                sys.exit("ansible-doc %s has no %s:\n%s" % (fqcn, heading, text))
        doc = json.loads(run(["ansible-doc", "-t", "module", "--json", fqcn], env))[fqcn]
        if doc["doc"]["module"] != name or not doc["doc"].get("short_description"):
            sys.exit("%s: no module name or short description" % fqcn)
        for option, details in doc["doc"].get("options", {}).items():
            if not details.get("description") or not details.get("type"):
                sys.exit("%s: option %s lacks a description or a type" % (fqcn, option))
        if not doc.get("return") or not doc.get("examples"):
            sys.exit("%s: no RETURN or EXAMPLES" % fqcn)
        print("%s: documented (%d options)" % (fqcn, len(doc["doc"].get("options", {}))))


def fleet_playbook(collections):
    with open(os.path.join(collection_dir(collections), "README.md")) as readme:
        text = readme.read()
    start = text.find(MARKER)
    if start < 0:
        sys.exit("the README has no %s" % MARKER)
    begin = text.index("```yaml\n", start) + len("```yaml\n")
    return text[begin:text.index("```\n", begin)]


def check_readme(collections, env, folder):
    playbook = os.path.join(folder, "fleet.yml")
    with open(playbook, "w") as out:
        out.write(fleet_playbook(collections))
    inventory = os.path.join(folder, "inventory")
    with open(inventory, "w") as out:
        out.write("[desktops]\ndesk-01\ndesk-02\n")
    print(run(["ansible-playbook", "--syntax-check", "-i", inventory, playbook], env))


def check_units(collections, env):
    env = dict(env, PYTHONPATH=collections, PYTHONDONTWRITEBYTECODE="1")
    folder = os.path.join(collection_dir(collections), "tests", "unit")
    tests = []
    for root, _, files in os.walk(folder):
        tests += [os.path.join(root, name) for name in files if name.startswith("test_") and name.endswith(".py")]
    if not tests:
        sys.exit("no unit tests")
    for test in sorted(tests):
        # Debian's python3, the one its ansible-core belongs to.
        result = subprocess.run(["/usr/bin/python3", test, "-v"], env=env, capture_output=True, text=True, timeout=300)
        sys.stderr.write(result.stderr)
        if result.returncode != 0:
            sys.exit("%s failed" % test)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mode, collections = sys.argv[1], os.path.abspath(sys.argv[2])
    if mode == "extract":
        with open(sys.argv[3], "w") as out:
            out.write(fleet_playbook(collections))
        return
    with tempfile.TemporaryDirectory() as home:
        env = environment(collections, home)
        if mode == "doc":
            check_doc(collections, env)
        elif mode == "readme":
            check_readme(collections, env, home)
        elif mode == "units":
            check_units(collections, env)
        else:
            sys.exit(__doc__)


if __name__ == "__main__":
    main()
