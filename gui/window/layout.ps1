# ---------------------------------------------------------------------------------------------
# The controls: colours, places and the layout of the main window and the payment dialog
# (Windows Forms)

function New-T31Color {
    param([string]$Hex)
    return [System.Drawing.ColorTranslator]::FromHtml($Hex)
}

# The colour of a disabled button: its own colour at 40 % over the window's background
# RGB(246,247,251), so the button keeps its hue and is visibly dimmed (Windows Forms alone only
# greys a flat button's text). Colours as "#RRGGBB".
function Get-T31DimmedColor {
    param([string]$Hex)
    $background = @(246, 247, 251)
    $parts = for ($i = 0; $i -lt 3; $i++) {
        $channel = [System.Convert]::ToInt32($Hex.Substring(1 + 2 * $i, 2), 16)
        [int][math]::Round($background[$i] + ($channel - $background[$i]) * 0.4)
    }
    return ('#{0:X2}{1:X2}{2:X2}' -f $parts[0], $parts[1], $parts[2])
}

# The colour of each styled button ("#RRGGBB"), by button.
$script:buttonColors = @{}

function Set-ButtonStyle {
    param($Button, [string]$Key)
    $color = $script:T31DefaultButtonColor
    if ($script:T31ButtonColors.ContainsKey($Key)) { $color = $script:T31ButtonColors[$Key] }
    $Button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $Button.FlatAppearance.BorderSize = 0
    $Button.ForeColor = [System.Drawing.Color]::White
    $script:buttonColors[$Button] = $color
    Set-T31ButtonLook $Button
    $Button.Add_EnabledChanged({ param($source, $changed) Invoke-T31Handler { Set-T31ButtonLook $source } })
}

# A button's colour for its state: its own when enabled, dimmed when disabled.
function Set-T31ButtonLook {
    param($Button)
    $color = $script:buttonColors[$Button]
    if (-not $Button.Enabled) { $color = Get-T31DimmedColor $color }
    $Button.BackColor = New-T31Color $color
}

# Windows Forms scales a form's positions and sizes by the display's DPI over 96 once its controls
# are in place (the fonts, given in points, follow the DPI by themselves in a DPI-aware process).
function Set-T31Scaling {
    param($Form)
    $Form.AutoScaleDimensions = New-Object System.Drawing.SizeF(96, 96)
    $Form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::Dpi
}

# Focus on the login page's first empty box.
function Set-T31LoginFocus {
    $box = (Get-Variable -Scope Script -Name (Get-T31FirstEmptyField $script:serverBox.Text $script:userBox.Text)).Value
    if ($null -ne $box.PSObject.Methods['Focus']) { [void]$box.Focus() }
}

function Set-T31Bounds {
    param($Control, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $Control.Location = New-Object System.Drawing.Point($X, $Y)
    $Control.Size = New-Object System.Drawing.Size($Width, $Height)
}

# A label showing T($Key); the key stays in its Tag, and the main window's labels are registered
# for re-labelling (-Once: the text is composed once, as in the payment dialog).
function Add-Label {
    param($Parent, [string]$Key, [int]$X, [int]$Y, [int]$Width, [int]$Height, [switch]$Once)
    $label = New-Object System.Windows.Forms.Label
    $label.AutoSize = $false
    $label.Text = T $Key
    $label.Tag = $Key
    Set-T31Bounds $label $X $Y $Width $Height
    $Parent.Controls.Add($label)
    if (-not $Once) { [void]$script:localizedControls.Add($label) }
    return $label
}

# A button showing T($Key), coloured by $ColorKey (its own key unless given).
function Add-Button {
    param($Parent, [string]$Key, [int]$X, [int]$Y, [int]$Width, [int]$Height, [string]$ColorKey, [switch]$Once)
    $button = New-Object System.Windows.Forms.Button
    $button.Text = T $Key
    $button.Tag = $Key
    Set-T31Bounds $button $X $Y $Width $Height
    if ([string]::IsNullOrEmpty($ColorKey)) { $ColorKey = $Key }
    Set-ButtonStyle $button $ColorKey
    $Parent.Controls.Add($button)
    if (-not $Once) { [void]$script:localizedControls.Add($button) }
    return $button
}

# A text box, left-to-right in every language.
function Add-Box {
    param($Parent, [int]$X, [int]$Y, [int]$Width, [int]$Height, [switch]$Password, [switch]$Multiline)
    $box = New-Object System.Windows.Forms.TextBox
    $box.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    if ($Password) { $box.UseSystemPasswordChar = $true }
    if ($Multiline) {
        $box.Multiline = $true
        $box.ReadOnly = $true
        $box.ScrollBars = [System.Windows.Forms.ScrollBars]::Vertical
    }
    Set-T31Bounds $box $X $Y $Width $Height
    $Parent.Controls.Add($box)
    return $box
}

# A drop-down list, left-to-right in every language.
function Add-List {
    param($Parent, [int]$X, [int]$Y, [int]$Width, [int]$Height)
    $list = New-Object System.Windows.Forms.ComboBox
    $list.DropDownStyle = [System.Windows.Forms.ComboBoxStyle]::DropDownList
    $list.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    Set-T31Bounds $list $X $Y $Width $Height
    $Parent.Controls.Add($list)
    return $list
}

function New-T31MainWindow {
    $accent = [System.Drawing.Color]::FromArgb(237, 35, 70)
    $form = New-Object System.Windows.Forms.Form
    $form.Text = '苍鹭 · Blue Heron'
    $form.ClientSize = New-Object System.Drawing.Size(680, 800)
    $form.MinimumSize = New-Object System.Drawing.Size(696, 839)
    # The layout stands at fixed places: the window keeps its size.
    $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedSingle
    $form.MaximizeBox = $false
    $form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
    $form.BackColor = [System.Drawing.Color]::FromArgb(246, 247, 251)
    $form.ForeColor = [System.Drawing.Color]::FromArgb(28, 41, 69)
    $form.Font = New-Object System.Drawing.Font('Microsoft YaHei UI', 10)
    $script:form = $form

    $brand = New-Object System.Windows.Forms.Label
    $brand.AutoSize = $false
    $brand.Text = '苍鹭 · Blue Heron'
    $brand.Font = New-Object System.Drawing.Font('Microsoft YaHei UI', 17, [System.Drawing.FontStyle]::Bold)
    $brand.ForeColor = $accent
    Set-T31Bounds $brand 30 18 300 46
    $form.Controls.Add($brand)

    $script:subtitleLabel = Add-Label $form '' 30 70 420 25
    $script:localizedControls.Remove($script:subtitleLabel)

    $link = New-Object System.Windows.Forms.LinkLabel
    $link.AutoSize = $false
    $link.Text = 'v' + $script:T31ClientVersion + ' · ' + (T '客户端更新')
    $link.LinkColor = New-T31Color '#1D4ED8'
    Set-T31Bounds $link 450 76 200 23
    $link.Add_LinkClicked({ Invoke-T31Handler { Open-T31Site '/#downloads' } })
    $form.Controls.Add($link)

    $script:languageLabel = Add-Label $form '语言' 330 17 320 25
    $script:languageBox = Add-List $form 330 43 320 30
    $script:languageBox.Add_SelectedIndexChanged({ Invoke-T31Handler { Select-Language } })

    $login = New-Object System.Windows.Forms.Panel
    Set-T31Bounds $login 0 105 680 380
    $form.Controls.Add($login)
    $script:loginPage = $login
    [void](Add-Label $login '服务器地址' 30 0 620 25)
    $script:serverBox = Add-Box $login 30 28 620 30
    [void](Add-Label $login '账号' 30 75 620 25)
    $script:userBox = Add-Box $login 30 103 620 30
    [void](Add-Label $login '密码' 30 150 620 25)
    $script:passwordBox = Add-Box $login 30 178 620 30 -Password
    $script:loginButton = Add-Button $login '登录' 30 235 620 44
    $script:loginButton.Add_Click({ Invoke-T31Handler { Invoke-T31Login } })
    $script:registerButton = Add-Button $login '注册账号' 30 295 620 44
    $script:registerButton.Add_Click({ Invoke-T31Handler { Open-T31Site '/user_login#register' } })

    $vpn = New-Object System.Windows.Forms.Panel
    Set-T31Bounds $vpn 0 105 680 480
    $vpn.Visible = $false
    $form.Controls.Add($vpn)
    $script:vpnPage = $vpn
    $script:usageLabel = Add-Label $vpn '正在读取服务端用量…' 30 0 620 135
    $script:localizedControls.Remove($script:usageLabel)
    [void](Add-Label $vpn '流量与并发均按账号所有设备合计，约 2 秒刷新' 30 140 620 55)
    [void](Add-Label $vpn '选择出口 IP' 30 200 620 25)
    $script:exitList = Add-List $vpn 30 230 620 32
    $script:exitList.Add_SelectedIndexChanged({ Invoke-T31Handler { Update-Controls } })
    $script:connectButton = Add-Button $vpn '连接' 30 280 300 44
    $script:connectButton.Add_Click({ Invoke-T31Handler { Invoke-T31Connect } })
    $script:disconnectButton = Add-Button $vpn '断开' 350 280 300 44
    $script:disconnectButton.Add_Click({ Invoke-T31Handler { [void](Request-T31Disconnect) } })
    $script:refreshButton = Add-Button $vpn '刷新出口和用量' 30 340 620 44
    $script:refreshButton.Add_Click({ Invoke-T31Handler { Start-Dashboard } })
    $script:topUpButton = Add-Button $vpn 'USDT 充值' 30 400 300 44
    $script:topUpButton.Add_Click({ Invoke-T31Handler { Show-Payment } })
    $script:logoutButton = Add-Button $vpn '退出登录' 350 400 300 44
    $script:logoutButton.Add_Click({ Invoke-T31Handler { Invoke-T31Logout } })

    $script:statusLabel = Add-Label $form '' 30 595 620 62
    $script:localizedControls.Remove($script:statusLabel)
    $script:statusLabel.ForeColor = $accent
    $script:logBox = Add-Box $form 30 665 620 100 -Multiline

    # Keyboard: Enter signs in (the login button only acts while its page is shown and it is
    # enabled); the tab order follows the layout from the top; the focus starts in the login
    # page's first empty box, or in the exit list when a saved sign-in opens the VPN page.
    $form.AcceptButton = $script:loginButton
    $order = 0
    foreach ($control in @($script:languageBox, $link, $login, $vpn, $script:logBox)) { $control.TabIndex = $order++ }
    $order = 0
    foreach ($control in @($script:serverBox, $script:userBox, $script:passwordBox, $script:loginButton, $script:registerButton)) { $control.TabIndex = $order++ }
    $form.Add_Shown({
            Invoke-T31Handler {
                if ($script:signedInPage) { [void]$script:exitList.Focus() } else { Set-T31LoginFocus }
            }
        })

    $form.Add_FormClosing({ param($source, $closing) Invoke-T31Handler { Invoke-T31WindowClosing $closing } })

    # Each control's name is that of its variable, for tools that read the window's state.
    foreach ($name in @('subtitleLabel', 'languageLabel', 'languageBox', 'loginPage', 'serverBox', 'userBox',
            'passwordBox', 'loginButton', 'registerButton', 'vpnPage', 'usageLabel', 'exitList', 'connectButton',
            'disconnectButton', 'refreshButton', 'topUpButton', 'logoutButton', 'statusLabel', 'logBox')) {
        (Get-Variable -Scope Script -Name $name).Value.Name = $name
    }
    Set-T31Scaling $form
    return $form
}

function New-T31PaymentDialog {
    $dialog = New-Object System.Windows.Forms.Form
    $dialog.Text = 'Blue Heron · ' + (T '余额与套餐')
    $dialog.ClientSize = New-Object System.Drawing.Size(660, 780)
    $dialog.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterParent
    $dialog.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
    $dialog.MaximizeBox = $false
    $dialog.MinimizeBox = $false
    $dialog.ShowInTaskbar = $false
    $dialog.BackColor = [System.Drawing.Color]::FromArgb(246, 247, 251)
    $dialog.Font = $script:form.Font
    $dialog.RightToLeft = [System.Windows.Forms.RightToLeft]::No
    $dialog.RightToLeftLayout = $false
    $ui = @{ Dialog = $dialog }
    $ui.Balance = Add-Label $dialog '账户余额' 24 16 610 28 -Once
    $ui.Hint = Add-Label $dialog '充值到账后存入余额，购买套餐从余额扣款，余额不能提现。' 24 49 610 52 -Once
    $ui.Amounts = Add-List $dialog 24 108 300 32
    $ui.TopUp = Add-Button $dialog '创建充值订单' 340 103 294 40 -ColorKey 'USDT 充值' -Once
    $ui.TopUp.Enabled = $false
    $ui.Address = Add-Box $dialog 24 158 610 30
    $ui.Address.ReadOnly = $true
    $ui.Copy = Add-Button $dialog '复制地址' 24 201 294 38 -Once
    $ui.Copy.Enabled = $false
    $ui.Reload = Add-Button $dialog '刷新' 340 201 294 38 -Once
    $ui.Plans = Add-List $dialog 24 259 610 35
    $ui.Buy = Add-Button $dialog '购买套餐' 24 304 610 40 -ColorKey 'USDT 充值' -Once
    $ui.Buy.Enabled = $false
    $ui.Details = Add-Box $dialog 24 360 610 320 -Multiline
    $ui.Details.BackColor = [System.Drawing.Color]::White
    $ui.Result = Add-Label $dialog '' 24 697 610 65 -Once
    # Names for tools that read the dialog's state, as in the main window.
    $dialog.Name = 'paymentDialog'
    foreach ($name in @('Balance', 'Hint', 'Amounts', 'TopUp', 'Address', 'Copy', 'Reload', 'Plans', 'Buy', 'Details', 'Result')) {
        $ui[$name].Name = 'pay' + $name
    }
    Set-T31Scaling $dialog
    return $ui
}
