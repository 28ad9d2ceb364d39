#!/usr/bin/env python3
"""The MSI's source for Debian's wixl, from the same staging folder as the zip and the setup.

    windows-msi.py <stage> <out.wxs> <out-folder-for-idt> <version> <icon.ico>

Per machine, into Program Files\\Velmora (INSTALLDIR= moves it); a stable UpgradeCode and a
major upgrade, so that a newer version removes the older one; the Start menu folder «Велмора»
with the program and its removal; Programs and Features' facts as the setup writes them. The
folder on the system PATH when ADDTOPATH=1: wixl has neither the Environment element nor a
feature's condition, so those two tables are written as IDT files that msibuild imports.
"""
import sys
import uuid
from pathlib import Path
from xml.sax.saxutils import quoteattr

# Never changes: Windows Installer finds the older versions by it.
UPGRADE_CODE = "8D3A6F0E-5B7C-4C1D-9E2F-3A4B5C6D7E81"
HOME_PAGE = "https://velmora.org/"
PRODUCT = "Велмора"
# wixl 0.101 drops every text outside ASCII (it never sets the database's code page): the
# source gets these placeholders, and msibuild writes the Russian texts after the code page.
TEXTS = {
    "NAME": ("Property", "Value", "Property", "ProductName", PRODUCT),
    "MENU_FOLDER": ("Directory", "DefaultDir", "Directory", "MenuFolder", f"VELMORA|{PRODUCT}"),
    "MENU_PROGRAM": ("Shortcut", "Name", "Shortcut", "MenuProgram", f"VELMORA|{PRODUCT}"),
    "MENU_UNINSTALL": ("Shortcut", "Name", "Shortcut", "MenuUninstall", f"UNINST|Удалить {PRODUCT}"),
    "WINDOWS10": ("LaunchCondition", "Description", "Condition", "VersionNT64 >= 603",
                  f"Программа {PRODUCT} работает в Windows 10 или новее (64-разрядной)."),
    "DOWNGRADE": ("LaunchCondition", "Description", "Condition", "NOT WIX_DOWNGRADE_DETECTED",
                  f"Уже установлена более новая версия программы {PRODUCT}."),
}
NAME, MENU_FOLDER, MENU_PROGRAM, MENU_UNINSTALL, WINDOWS10, DOWNGRADE = (
    f"VELMORA_TEXT_{key}" for key in TEXTS)


SERVICE = "VelmoraExporter"


def stable_guid(kind, name):
    return str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), f"{kind}:{name.lower()}")).upper()


def ident(prefix, name):
    return prefix + uuid.uuid5(uuid.UUID(UPGRADE_CODE), name.lower()).hex[:24]


def main():
    stage, wxs, idt_dir, version, icon = sys.argv[1:6]
    stage = Path(stage)
    lines = []
    out = lines.append

    def directory(path, depth):
        pad = "  " * depth
        for child in sorted(p for p in path.iterdir() if p.is_dir()):
            rel = child.relative_to(stage).as_posix()
            out(f'{pad}<Directory Id="{ident("d", rel)}" Name={quoteattr(child.name)}>')
            directory(child, depth + 1)
            out(f"{pad}</Directory>")
        for file in sorted(p for p in path.iterdir() if p.is_file()):
            rel = file.relative_to(stage).as_posix()
            out(f'{pad}<Component Id="{ident("c", rel)}" Guid="{stable_guid("file", rel)}" Win64="yes">')
            out(f'{pad}  <File Id="{ident("f", rel)}" Name={quoteattr(file.name)} '
                f'Source={quoteattr(str(file))} KeyPath="yes">')
            if rel == "velmora.exe":
                out(f'{pad}    <Shortcut Id="MenuProgram" Directory="MenuFolder" Name="{MENU_PROGRAM}" '
                    f'WorkingDirectory="INSTALLDIR" Icon="velmora.ico"/>')
            out(f"{pad}  </File>")
            if rel == "velmora-cli.exe":
                # The exporter's service, if velmora-cli service install made one, stopped
                # before its program is replaced or removed (no reboot for a file in use).
                out(f'{pad}  <ServiceControl Id="ExporterStopped" Name="{SERVICE}" Stop="both" Wait="yes"/>')
            out(f"{pad}</Component>")
            components.append(ident("c", rel))

    components = []
    out(f"""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="{NAME}" Language="1049" Codepage="1251" Version="{version}"
           Manufacturer="Velmora maintainers" UpgradeCode="{UPGRADE_CODE}">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="Velmora {version}" Comments="Velmora, the Local Module tool"/>
    <MajorUpgrade DowngradeErrorMessage="{DOWNGRADE}"/>
    <Media Id="1" Cabinet="velmora.cab" EmbedCab="yes"/>
    <Icon Id="velmora.ico" SourceFile={quoteattr(icon)}/>
    <Property Id="ARPPRODUCTICON" Value="velmora.ico"/>
    <Property Id="ARPNOMODIFY" Value="1"/>
    <Property Id="ARPNOREPAIR" Value="1"/>
    <Property Id="ARPHELPLINK" Value="{HOME_PAGE}"/>
    <Property Id="ARPURLINFOABOUT" Value="{HOME_PAGE}"/>
    <Condition Message="{WINDOWS10}">VersionNT64 &gt;= 603</Condition>
    <CustomAction Id="SetInstallLocation" Property="ARPINSTALLLOCATION" Value="[INSTALLDIR]"/>
    <InstallExecuteSequence>
      <Custom Action="SetInstallLocation" After="CostFinalize"/>
    </InstallExecuteSequence>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Velmora">""")
    directory(stage, 5)
    out(f"""          <Component Id="PathEntry" Guid="{stable_guid("path", "PATH")}" Win64="yes">
            <RegistryValue Root="HKLM" Key="Software\\Velmora" Name="OnPath" Type="integer" Value="1" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
      <Directory Id="ProgramMenuFolder">
        <Directory Id="MenuFolder" Name="{MENU_FOLDER}">
          <Component Id="MenuEntries" Guid="{stable_guid("menu", "MenuFolder")}" Win64="yes">
            <Shortcut Id="MenuUninstall" Name="{MENU_UNINSTALL}" Target="[System64Folder]msiexec.exe"
                      Arguments="/x [ProductCode]"/>
            <RemoveFolder Id="MenuFolderRemoved" On="uninstall"/>
            <RegistryValue Root="HKLM" Key="Software\\Velmora" Name="StartMenu" Type="integer" Value="1" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Program" Title="Velmora" Level="1" Absent="disallow">""")
    for c in components + ["MenuEntries"]:
        out(f'      <ComponentRef Id="{c}"/>')
    out("""    </Feature>
    <Feature Id="OnPath" Title="PATH" Level="1">
      <ComponentRef Id="PathEntry"/>
    </Feature>
  </Product>
</Wix>""")
    Path(wxs).write_text("\n".join(lines) + "\n", encoding="utf-8")
    # The folder appended to the system PATH, and taken off it again at removal
    # ("=-*": set, remove on uninstall, system-wide; "[~];" keeps what is there).
    Path(idt_dir, "Environment.idt").write_bytes(
        "Environment\tName\tValue\tComponent_\r\n"
        "s72\tl255\tL255\ts72\r\n"
        "Environment\tEnvironment\r\n"
        "PathEntry\t=-*PATH\t[~];[INSTALLDIR]\tPathEntry\r\n".encode("ascii"))
    queries = [f"UPDATE `{t}` SET `{c}`='{text}' WHERE `{k}`='{v}'"
               for t, c, k, v, text in TEXTS.values()]
    # wixl makes every custom action deferred; this one sets the entry's InstallLocation and
    # must run at once (51: set a property).
    queries.append("UPDATE `CustomAction` SET `Type`=51 WHERE `Action`='SetInstallLocation'")
    # The exporter's service goes with the program, but not when a new version replaces it:
    # "velmora-cli.exe service uninstall" after the services are stopped, before the files go
    # (18: a program the package installs; deferred, as the system, its exit code ignored).
    queries.append("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                   f"('RemoveExporterService', 3154, '{ident('f', 'velmora-cli.exe')}', "
                   "'service uninstall')")
    queries.append("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
                   "VALUES ('RemoveExporterService', "
                   "'REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 1950)")
    # The Environment table's actions, at Windows Installer's usual places in the sequence.
    queries += [f"INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('{a}', {n})"
                for a, n in (("RemoveEnvironmentStrings", 3300), ("WriteEnvironmentStrings", 5200))]
    Path(idt_dir, "texts.sql").write_text("\n".join(queries) + "\n", encoding="utf-8")
    Path(idt_dir, "_ForceCodepage.idt").write_bytes(b"\r\n\r\n1251\t_ForceCodepage\r\n")
    # Without ADDTOPATH=1 the feature is not installed.
    Path(idt_dir, "Condition.idt").write_bytes(
        "Feature_\tLevel\tCondition\r\n"
        "s38\ti2\tS255\r\n"
        "Condition\tFeature_\tLevel\r\n"
        "OnPath\t0\tNOT ADDTOPATH\r\n".encode("ascii"))


if __name__ == "__main__":
    main()
