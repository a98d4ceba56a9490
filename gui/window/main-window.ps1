# ---------------------------------------------------------------------------------------------
# The main window's state and events: pages, enabled controls, the log box, the timer, closing,
# the links to the site, event handlers (on $script: controls and state)

# True when the account must not connect: no status yet, a service error, or the allowance used up.
function Test-T31ConnectBlocked {
    param($Account)
    if ($null -eq $Account) { return $true }
    if (-not [string]::IsNullOrEmpty([string]$Account.service_error)) { return $true }
    return ([long]$Account.traffic_used_bytes -ge [long]$Account.traffic_limit_bytes)
}

# Which buttons and lists of the main window are enabled.
function Get-T31ControlStates {
    param([bool]$DashboardRunning, [bool]$Connecting, [bool]$Authenticated, [bool]$ExitSelected, $Account)
    return @{
        Login      = -not $DashboardRunning
        Connect    = $Authenticated -and -not $Connecting -and $ExitSelected -and -not (Test-T31ConnectBlocked $Account)
        Disconnect = $Connecting
        ExitList   = -not $Connecting
        Refresh    = -not $Connecting
        Logout     = -not $Connecting
    }
}

# The box of the login page that takes the focus: the first empty one of server, user name and
# password (the password box when all are filled, so that Enter signs in).
function Get-T31FirstEmptyField {
    param([string]$Server, [string]$User)
    if ([string]::IsNullOrWhiteSpace($Server)) { return 'serverBox' }
    if ([string]::IsNullOrWhiteSpace($User)) { return 'userBox' }
    return 'passwordBox'
}

# Appends a line to the log box, emptied first once it holds more than 16000 characters.
function Add-T31LogLine {
    param($Box, [string]$Text)
    if ($Box.TextLength -gt $script:T31LogLimit) { $Box.Text = '' }
    $Box.AppendText($Text + "`r`n")
}

# The pages' controls placed for the window's direction. A mirrored window (right-to-left layout)
# mirrors the places of its own controls, but Windows Forms keeps a panel from passing that on to
# the panel's controls: in right-to-left layout each page control stands at the page's width minus
# its designed x minus its width. Mirroring twice gives the designed places back;
# $script:pagesMirrored says how they stand now.
function Set-T31PagesMirrored {
    param([bool]$Mirrored)
    if ([bool]$script:pagesMirrored -eq $Mirrored) { return }
    foreach ($page in @($script:loginPage, $script:vpnPage)) {
        foreach ($control in @($page.Controls)) {
            $control.Left = $page.ClientSize.Width - $control.Left - $control.Width
        }
    }
    $script:pagesMirrored = $Mirrored
}

function Show-Page {
    param([bool]$SignedIn)
    $script:signedInPage = $SignedIn
    $script:loginPage.Visible = -not $SignedIn
    $script:vpnPage.Visible = $SignedIn
    if ($SignedIn) {
        $script:subtitleLabel.Text = $script:userBox.Text + ' · ' + (T '选择出口并连接')
    } else {
        $script:subtitleLabel.Text = T '私密网络 · 登录账号'
    }
}

function Update-Controls {
    $selected = $script:exitList.SelectedIndex -ge 0 -and $script:exitList.SelectedIndex -lt @($script:proxyItems).Count
    $states = Get-T31ControlStates -DashboardRunning ($null -ne $script:dashboardProc) -Connecting ($null -ne $script:proc) `
        -Authenticated $script:authenticated -ExitSelected $selected -Account $script:account
    $script:loginButton.Enabled = $states.Login
    $script:connectButton.Enabled = $states.Connect
    $script:disconnectButton.Enabled = $states.Disconnect
    $script:exitList.Enabled = $states.ExitList
    $script:refreshButton.Enabled = $states.Refresh
    $script:logoutButton.Enabled = $states.Logout
    foreach ($control in @($script:topUpButton, $script:registerButton, $script:serverBox, $script:userBox, $script:passwordBox)) {
        $control.Enabled = $true
    }
}

# The main window's timer, every 150 milliseconds.
function Invoke-T31MainTick {
    param([datetime]$Now = (Get-Date))
    $script:statusLabel.Text = Translate-Message $script:statusSource
    Remove-T31EndedWorkers
    if ($null -ne $script:dashboardProc) {
        Receive-T31DashboardOutput $Now
    } elseif ($script:signedInPage -and $Now -ge $script:nextRetry -and $null -eq $script:proc) {
        Start-Dashboard
    }
    if ($null -ne $script:proc) { Receive-T31ConnectOutput }
}

function Show-T31Message {
    param([string]$Text)
    [void][System.Windows.Forms.MessageBox]::Show($Text, 'Blue Heron')
}

function Invoke-T31WindowClosing {
    param($ClosingArgs)
    if (Request-T31Disconnect) {
        $ClosingArgs.Cancel = $true
        $script:closeAfterDisconnect = $true
        return
    }
    Stop-Dashboard
}

# Opens a page of the site in the user's browser without administrator rights: Explorer, started
# from this elevated window, hands the address to the user's own (unelevated) shell, which opens it
# (Start-Process of the address itself would start the browser elevated). Explorer comes from the
# Windows folder by full path; only the site's own https addresses are opened.
function Get-T31SiteStart {
    param([string]$Url, [string]$WindowsFolder)
    if (-not $Url.StartsWith('https://', [System.StringComparison]::Ordinal) -or $Url.IndexOfAny([char[]]'" ') -ge 0) {
        throw "Not a page of the site: $Url"
    }
    return [pscustomobject]@{ FilePath = [System.IO.Path]::Combine($WindowsFolder, 'explorer.exe'); Argument = '"' + $Url + '"' }
}

function Open-T31Site {
    param([string]$Path)
    $start = Get-T31SiteStart ($script:T31SiteUrl + $Path) ([System.Environment]::GetFolderPath('Windows'))
    Start-Process -FilePath $start.FilePath -ArgumentList $start.Argument
}

# Runs an event handler; an unexpected error goes to the log box instead of the Forms error dialog.
function Invoke-T31Handler {
    param([scriptblock]$Action)
    try {
        & $Action
    } catch {
        try { Add-T31LogLine $script:logBox (Translate-Message (Get-T31ErrorText $_)) } catch { }
    }
}

# The window's state at start: signed out, no workers, not connected.
function Initialize-T31State {
    $script:passwordText = ''
    $script:account = $null
    $script:authenticated = $false
    $script:nextRetry = $script:T31Never
    $script:statusSource = '未连接'
    $script:dashboardProc = $null; $script:dashboardInput = $null; $script:dashboardLine = $null; $script:dashboardErr = $null
    $script:proc = $null; $script:procInput = $null; $script:outLine = $null; $script:errLine = $null
    $script:stopReason = ''
    $script:saveLogin = $false
    $script:closeAfterDisconnect = $false
    $script:signedInPage = $false
}
