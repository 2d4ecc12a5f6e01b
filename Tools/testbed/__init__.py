"""What the Python tests share to put the product's files on firmware:

- qemu: QEMU's q35 with OVMF or U-Boot, its variable store, monitor, CMOS
  and bus trace, and the UEFI Shell scripts the tests run;
- guest: the fleet tests' Linux guests, made from Debian packages;
- collection: the Ansible collection, built and installed offline;
- keys: throw-away Secure Boot keys, signing, and OVMF's enrolled test key;
- settings: which files are under test, from the environment (CTest sets it).

Boot disks come from the release's own tool, `bootdisk` beside this
package. The facts about the product itself come from the generated `contract`
module, which the build writes beside its own tree.
"""
