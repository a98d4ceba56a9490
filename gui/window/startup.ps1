# ---------------------------------------------------------------------------------------------
# The start-up: Windows Forms, the state folder, the window shown. Everything before this line (the
# parts before this one) only defines functions and sets values, without Windows Forms; a test that
# sets $T31WindowLogicOnly stops here.
if ($T31WindowLogicOnly) { return }

$ErrorActionPreference = 'Stop'
# DPI-aware before any window exists: Windows then draws the window at the display's own scale
# (Set-T31Scaling scales the layout) instead of stretching a 96-DPI bitmap, which blurs every text
# at 125 % and more. System-aware (the primary display's scale); SetProcessDPIAware where
# SetProcessDpiAwarenessContext is missing (before Windows 10 1703).
try {
    Add-Type -Namespace T31 -Name Dpi -MemberDefinition @'
[System.Runtime.InteropServices.DllImport("user32.dll")] public static extern bool SetProcessDPIAware();
[System.Runtime.InteropServices.DllImport("user32.dll")] public static extern bool SetProcessDpiAwarenessContext(System.IntPtr context);
'@
    $aware = $false
    try { $aware = [T31.Dpi]::SetProcessDpiAwarenessContext([System.IntPtr](-2)) } catch { }
    if (-not $aware) { [void][T31.Dpi]::SetProcessDPIAware() }
} catch {
}
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type -AssemblyName System.Security
[System.Windows.Forms.Application]::EnableVisualStyles()
$script:exePath = $env:T31_GUI_EXE
if ([string]::IsNullOrEmpty($script:exePath)) { throw 'GUI executable was not provided.' }
$script:connectExePath = Get-T31ConnectExe $script:exePath $env:T31_GUI_TEST_CONNECT_EXE

# The window's files live in the administrators' folder that the launcher made and named in
# T31_GUI_STATE (C:\ProgramData\T31\gui\<user SID>): the user's own folder could hold links planted
# under their names. Started without the launcher (and its rights), the window keeps them in the
# user's folder.
$script:stateDir = $env:T31_GUI_STATE
if ([string]::IsNullOrEmpty($script:stateDir)) {
    $script:stateDir = [System.IO.Path]::Combine([System.Environment]::GetFolderPath('LocalApplicationData'), 'T31')
}
[void][System.IO.Directory]::CreateDirectory($script:stateDir)
$script:clientConfigPath = [System.IO.Path]::Combine($script:stateDir, 'client.json')
# The configuration the workers get on their standard input: set when the dashboard starts.
$script:workerConfig = ''
$script:loginPath = [System.IO.Path]::Combine($script:stateDir, 'login.dat')
$script:requestsPath = [System.IO.Path]::Combine($script:stateDir, 'wallet-requests.json')
Initialize-Language -StateFolder $script:stateDir

$script:localizedControls = New-Object System.Collections.ArrayList
$script:retired = New-Object System.Collections.ArrayList
$script:proxyItems = @()
$script:pay = $null
$script:pagesMirrored = $false
$form = New-T31MainWindow
$script:exeConfigPath = [System.IO.Path]::Combine([System.IO.Path]::GetDirectoryName($script:exePath), 'client.json')
# Its key is used only when the launcher found that no one but administrators can replace it.
$script:exeKeySource = ''
if ($env:T31_GUI_EXE_CONFIG_TRUSTED -ceq '1') { $script:exeKeySource = $script:exeConfigPath }
$script:serverBox.Text = Get-T31ServerValue $script:T31SiteUrl @($script:exeConfigPath, $script:clientConfigPath)

Initialize-T31State
Show-Page $false

Fill-LanguageChooser

Restore-T31SignIn

Apply-Language
Update-Controls
$script:timer = New-Object System.Windows.Forms.Timer
$script:timer.Interval = 150
$script:timer.Add_Tick({ Invoke-T31Handler { Invoke-T31MainTick } })
$script:timer.Start()
try {
    [void]$form.ShowDialog()
} finally {
    $script:timer.Stop()
    $script:timer.Dispose()
    $script:passwordText = ''
}
