# Front door. `make run` runs the tool in a virtual machine, `make test` runs
# every test. Both install the Debian packages they need when run as root.

BUILD        ?= build
BUILT_IMAGE  := $(BUILD)/UpdateBackupBiosFlag.efi
LAUNCHER     := $(BUILD)/UpdateBackupBiosFlagLauncher.efi
# The file check-image and preview look at: make check-image IMAGE=path
IMAGE        ?= $(BUILT_IMAGE)
DISK         := $(BUILD)/UpdateBackupBiosFlag.img
SIGNED       := $(BUILD)/UpdateBackupBiosFlag.signed.efi
SIGNED_LAUNCHER := $(BUILD)/UpdateBackupBiosFlagLauncher.signed.efi
SHIM_DISK    := $(BUILD)/UpdateBackupBiosFlag-shim.img
# The newest Debian release's OVMF, fetched beside the system's for the tests,
# and apt's lists of that release, shared with the fleet guest's fetch.
NEWEST_OVMF  := $(BUILD)/ovmf-newest
export NEWEST_DEBIAN_APT := $(abspath $(BUILD))/newest-debian-apt
DIST         := $(BUILD)/dist
# Debian's shim, signed by Microsoft, its MokManager and Debian's signed
# GRUB (which starts Debian's kernel under shim): fetched with apt-get
# download and unpacked, never installed. They start the Secure Boot stick,
# and the tests boot through them.
SHIM         := $(BUILD)/shim
SHIM_PACKAGES := shim-signed shim-helpers-amd64-signed grub-efi-amd64-signed
JOBS         := $(shell nproc 2>/dev/null || echo 2)
# The interpreter the Python tools run on (the tests pass their own).
PYTHON       ?= python3
MAKEFLAGS    += --no-print-directory

# The sanitizer runtime is Debian's default one (libclang-rt-dev), which comes
# from the same LLVM release as the default clang. The Linux command's tests
# read its boot entries with efibootmgr too, and kill it with strace at each
# of its changes. Its RPM is built and checked with Debian's rpm tools.
BUILD_PACKAGES := make cmake clang lld llvm g++ libgtest-dev libclang-rt-dev clang-tidy cppcheck shellcheck python3 libunicorn-dev libbenchmark-dev libssl-dev efibootmgr strace rpm rpmlint
QEMU_PACKAGES  := qemu-system-x86 ovmf u-boot-qemu mtools sbsigntool openssl
# The Debian package: built, checked, and installed into a minimal tree.
DEB_PACKAGES   := debhelper dpkg-dev lintian mmdebstrap man-db
DEB_FOLDER     := $(BUILD)/deb
RPM_FOLDER     := $(BUILD)/rpm
# The fleet tests drive a Linux guest over SSH with Ansible.
FLEET_PACKAGES := ansible-core ansible-lint openssh-client

# Dates written into the disk image: the last commit's, so that the same
# sources give the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 315532800)
export SOURCE_DATE_EPOCH

FUZZ_SECONDS ?= 300

.PHONY: shim usb-shim all fast image usb deb rpm test-package test-play fuzz-command dist fleet-guests sign preview check-image benchmark bench-command bench-fleet host sanitized test test-inputs run fuzz clean build-packages qemu-packages fleet-packages newest-ovmf

all: image

build-packages:
	@Tools/EnsurePackages.sh $(BUILD_PACKAGES)

qemu-packages:
	@Tools/EnsurePackages.sh $(QEMU_PACKAGES)

newest-ovmf: qemu-packages
	@Tools/FetchNewestDebian.sh $(NEWEST_OVMF) ovmf

shim:
	@Tools/EnsurePackages.sh --known $(SHIM_PACKAGES)
	@mkdir -p $(SHIM)/debs && cd $(SHIM)/debs && for package in $(SHIM_PACKAGES); do \
	  ls "$$package"_*.deb >/dev/null 2>&1 || apt-get download -qq "$$package" || exit 1; done; \
	  for deb in *.deb; do dpkg-deb -x "$$deb" ../root; done

# The fleet test's guests are made from packages fetched with apt-get
# download (the test lists them): apt's lists must be there.
fleet-packages:
	@Tools/EnsurePackages.sh $(FLEET_PACKAGES)
	@Tools/EnsurePackages.sh --known linux-image-amd64

# The UEFI applications, the tool and its one-shot launcher: clang for the
# PE/COFF target, linked by lld-link.
image: build-packages
	@cmake -S . -B $(BUILD)/image -DCMAKE_TOOLCHAIN_FILE=Tools/X64UefiToolchain.cmake \
	  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(abspath $(BUILD)) >/dev/null
	@cmake --build $(BUILD)/image
	@echo "Image: $(BUILT_IMAGE) ($$(stat -c %s $(BUILT_IMAGE)) bytes)"
	@echo "Launcher: $(LAUNCHER) ($$(stat -c %s $(LAUNCHER)) bytes)"
	@sha256sum $(BUILT_IMAGE) $(LAUNCHER)

# A disk for a USB stick: the boot manager starts \EFI\BOOT\BOOTX64.EFI with no
# shell; \UpdateBackupBiosFlag.efi is there for the shell.
usb: image qemu-packages
	@$(PYTHON) Tools/bootdisk.py $(DISK) EFI/BOOT/BOOTX64.EFI=$(BUILT_IMAGE) UpdateBackupBiosFlag.efi=$(BUILT_IMAGE)
	@echo "Disk: $(DISK)"
	@sha256sum $(DISK)

# A stick for machines with Secure Boot on and only Microsoft's keys: Debian's
# shim starts, then grubx64.efi, its second stage: the tool signed with the
# operator's key (make usb-shim KEY=mok.key CERT=mok.crt; nothing is kept),
# whose certificate is on the stick for MokManager's "Enroll key from disk".
usb-shim: sign shim
	@openssl x509 -in "$(CERT)" -outform DER -out $(BUILD)/UpdateBackupBiosFlag.cer
	@$(PYTHON) Tools/bootdisk.py $(SHIM_DISK) EFI/BOOT/BOOTX64.EFI=$(SHIM)/root/usr/lib/shim/shimx64.efi.signed \
	  EFI/BOOT/mmx64.efi=$(SHIM)/root/usr/lib/shim/mmx64.efi.signed EFI/BOOT/grubx64.efi=$(SIGNED) \
	  UpdateBackupBiosFlag.cer=$(BUILD)/UpdateBackupBiosFlag.cer
	@echo "Disk: $(SHIM_DISK)"
	@sha256sum $(SHIM_DISK)

# The Debian package, from a copy of the tree (dpkg-buildpackage writes beside
# the source): build/deb/update-backup-bios-flag_*.deb, then lintian on it.
deb: build-packages
	@Tools/EnsurePackages.sh $(DEB_PACKAGES)
	@rm -rf $(DEB_FOLDER) && mkdir -p $(DEB_FOLDER)/source
	@tar -cf - --exclude=./$(BUILD) --exclude=./.git . | tar -xf - -C $(DEB_FOLDER)/source
	@cd $(DEB_FOLDER)/source && dpkg-buildpackage -b -us -uc > ../build.log 2>&1 || { cat ../build.log; exit 1; }
	@lintian --fail-on error,warning $(DEB_FOLDER)/*.deb
	@echo "Package: $$(ls $(DEB_FOLDER)/*.deb)" && sha256sum $(DEB_FOLDER)/*.deb

# The RPM, for RPM-based fleets: the same files as the .deb, from what the
# image and host builds made, with Debian's rpm tools (rpm/, Tools/BuildRpm.py).
rpm: image host
	@rm -rf $(RPM_FOLDER)
	@$(PYTHON) Tools/BuildRpm.py $(RPM_FOLDER) $(BUILD)/host/Fleet/Command/update-backup-bios-flag $(BUILT_IMAGE) $(LAUNCHER) \
	  $(BUILD)/host/Fleet/Command/Manual/update-backup-bios-flag.8 >/dev/null
	@rpmlint -c rpm/rpmlint.toml $(RPM_FOLDER)/*.rpm | tail -1
	@echo "Package: $$(ls $(RPM_FOLDER)/*.rpm)" && sha256sum $(RPM_FOLDER)/*.rpm

# The package as an operator meets it, outside `make test` (about 100
# CPU-seconds more than its budget holds): installed with apt-get into a
# minimal Debian tree (mmdebstrap, kept in build/fleet), used, purged; and
# built again from a clean tree elsewhere, byte for byte the same.
test-package: deb rpm
	@PYTHONPATH=Tools DEB_FOLDER=$(abspath $(DEB_FOLDER)) RPM_FOLDER=$(abspath $(RPM_FOLDER)) FLEET_CACHE=$(abspath $(BUILD))/fleet \
	  $(PYTHON) Test/PackageTests.py

# The fleet guests with the play's own scenarios (check mode, a set whose
# reboot failed and the run after it, a rollout that stops at a failed first
# batch), outside `make test` (the guests' minute more than its budget holds).
test-play: test-inputs
	@FLEET_PLAY_SCENARIOS=1 ctest --test-dir $(BUILD)/host --output-on-failure -j 2 -R EndToEnd.Fleet

dist: image usb host rpm fleet-packages
	@rm -rf $(DIST) && mkdir -p $(DIST)
	@cp $(BUILT_IMAGE) $(LAUNCHER) $(DISK) $(BUILD)/host/Fleet/Command/update-backup-bios-flag $(RPM_FOLDER)/*.rpm $(DIST)/
	@ansible-galaxy collection build --output-path $(DIST) Fleet/ansible_collections/firmware_tools/update_backup_bios_flag >/dev/null
	@cd $(DIST) && sha256sum * > SHA256SUMS
	@echo "Release in $(DIST):" && cat $(DIST)/SHA256SUMS

# Secure Boot: make sign KEY=db.key CERT=db.crt (your own key; nothing is kept).
sign: image qemu-packages
	@test -n "$(KEY)" -a -n "$(CERT)" || { echo "usage: make sign KEY=path/to/key CERT=path/to/cert" >&2; exit 2; }
	@Tools/Sign.sh "$(KEY)" "$(CERT)" $(BUILT_IMAGE) $(SIGNED)
	@Tools/Sign.sh "$(KEY)" "$(CERT)" $(LAUNCHER) $(SIGNED_LAUNCHER)

# What an image file does to the hardware, run on the emulator against a
# simulated chipset (the built image, or IMAGE=path):
# make preview PREVIEW_ARGS="--nmi masked --control 0x00000020"
preview: image host
	@$(BUILD)/host/Tools/HardwarePreview $(IMAGE) $(PREVIEW_ARGS)

# Vets an image file before it goes onto boards (the built image, or
# IMAGE=path): every scenario on the emulator against the host build, its
# headers and registers, and its bus accesses on QEMU with OVMF.
check-image: image host qemu-packages
	@PYTHON=$(PYTHON) Tools/CheckImage.sh $(IMAGE) $(BUILD)/host

# Host builds of the same sources with the test doubles.
# Time per scenario on the emulator and on the host build.
benchmark: image host
	@cmake --build $(BUILD)/host --target EmulatorBenchmark
	@$(BUILD)/host/Tools/EmulatorBenchmark $(IMAGE)

host: build-packages
	@cmake -S . -B $(BUILD)/host -DUEFI_IMAGE=$(abspath $(BUILT_IMAGE)) -DUEFI_DISK=$(abspath $(DISK)) \
	  -DUEFI_LAUNCHER=$(abspath $(LAUNCHER)) -DFLEET_CACHE=$(abspath $(BUILD))/fleet \
	  -DNEWEST_OVMF=$(abspath $(NEWEST_OVMF))/root/usr/share/OVMF >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

# The same host tests under ASan and UBSan (clang), with the fuzzers. Each
# target as one unit (15 CPU-s less): the host build compiles each file on
# its own, which is what catches a missing include.
sanitized: build-packages
	@cmake -S . -B $(BUILD)/sanitized -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON \
	  -DUEFI_IMAGE=$(abspath $(BUILT_IMAGE)) >/dev/null
	@cmake --build $(BUILD)/sanitized -j $(JOBS)

# What the tests run on, once the packages are in: the newest OVMF's and the
# fleet guests' downloads wait on the network while the builds use the
# processors. Their log follows.
test-inputs: build-packages qemu-packages fleet-packages
	@mkdir -p $(BUILD); start=$$(date +%s); \
	{ $(MAKE) newest-ovmf && $(MAKE) shim && $(MAKE) fleet-guests; fetched=$$?; \
	  echo "Fetched and packed in $$(( $$(date +%s) - start )) s"; exit $$fetched; } > $(BUILD)/fetch.log 2>&1 & fetch=$$!; \
	$(MAKE) image usb host; built=$$?; echo "Built in $$(( $$(date +%s) - start )) s"; \
	wait $$fetch; fetched=$$?; cat $(BUILD)/fetch.log; \
	[ $$built -eq 0 ] && [ $$fetched -eq 0 ]

# The fleet guests' packages (both releases, or GUEST_PARTS=release or
# newest) and their packed Python, into the cache the fleet tests read. In
# make test-inputs they follow the newest OVMF's fetch, whose apt lists the
# newest release's share: one fetch beside the builds, not two (measured:
# two in parallel made the run slower).
fleet-guests: fleet-packages
	@FLEET_CACHE=$(abspath $(BUILD))/fleet PYTHONPATH=Tools $(PYTHON) -m testbed.guest prepare $(GUEST_PARTS)

# The fast loop: the images and the host build made again (so that no test
# reads a stale image), then every host test that starts no virtual machine
# (the tests labelled slow: the image check, end-to-end and release tests).
fast: image host
	@ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS) -LE slow

# The sanitizer build, then its tests one at a time, run beside the host's
# tests: the fleet test waits on its guest for much of the run, and the
# fuzzers run for a fixed time whatever the load. Their log follows the host's.
test: test-inputs
	@{ $(MAKE) sanitized && ctest --test-dir $(BUILD)/sanitized --output-on-failure; } > $(BUILD)/sanitized-tests.log 2>&1 & \
	sanitized=$$!; \
	ctest --test-dir $(BUILD)/host --output-on-failure -j $(JOBS); host=$$?; \
	wait $$sanitized; sanitized=$$?; \
	echo "Sanitizer build's tests:"; cat $(BUILD)/sanitized-tests.log; \
	[ $$host -eq 0 ] && [ $$sanitized -eq 0 ]

# A longer fuzzing run of the formatter (FUZZ_SECONDS); new inputs it finds
# go to build/fuzz-corpus, the checked-in seeds stay as they are.
fuzz: sanitized
	@mkdir -p $(BUILD)/fuzz-corpus
	$(BUILD)/sanitized/Test/FormatterFuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(BUILD)/fuzz-corpus Test/FuzzCorpus

# What each verb of the Linux command costs: the processes it starts and its
# time per run, on the tests' made-up machine (RUNS per verb).
bench-command: host
	@Tools/EnsurePackages.sh strace
	@cd Test && PYTHONPATH=../Tools:$(abspath $(BUILD))/host/Contract FLEET_COMMAND=$(abspath $(BUILD))/host/Fleet/Command/update-backup-bios-flag \
	  FLEET_COMMAND_TEST_ROOT=$(abspath $(BUILD))/host/Fleet/Command/update-backup-bios-flag-test-root $(PYTHON) FleetCommandBenchmark.py

# What the role's set path costs a machine beside an ad-hoc play (the flag
# written with dd, then a reboot), on one fleet guest: RUNS of each, and
# where the time goes.
bench-fleet: test-inputs
	@cd Test && PYTHONPATH=../Tools:$(abspath $(BUILD))/host/Contract FLEET_CACHE=$(abspath $(BUILD))/fleet \
	  FLEET_COMMAND=$(abspath $(BUILD))/host/Fleet/Command/update-backup-bios-flag \
	  UEFI_IMAGE=$(abspath $(BUILT_IMAGE)) UEFI_LAUNCHER=$(abspath $(LAUNCHER)) $(PYTHON) FleetBenchmark.py

# A longer fuzzing run of the Linux command's parsers (FUZZ_SECONDS).
fuzz-command: sanitized
	$(BUILD)/sanitized/Test/FleetCommandFuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1

run: image qemu-packages
	@PYTHONPATH=Tools:$(BUILD)/image/Contract $(PYTHON) -m testbed.qemu $(BUILT_IMAGE)

clean:
	rm -rf $(BUILD)
